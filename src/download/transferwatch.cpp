#include "transferwatch.h"

#include <algorithm>
#include <limits>

TransferWatch::TransferWatch(QObject *parent)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &TransferWatch::check);
}

void TransferWatch::start()
{
    clock.start();
    lastLife = 0;
    windowStart = 0;
    windowBytes = 0;
    windowCompleted = false;
    running = true;
    check();
}

void TransferWatch::stop()
{
    running = false;
    timer.stop();
}

void TransferWatch::noteBytes(qint64 bytes)
{
    if (!running)
        return;
    lastLife = clock.elapsed();
    windowBytes += bytes;
}

void TransferWatch::noteCompleted()
{
    if (!running)
        return;
    lastLife = clock.elapsed();
    windowCompleted = true;
}

void TransferWatch::noteSignOfLife()
{
    if (running)
        lastLife = clock.elapsed();
}

void TransferWatch::check()
{
    if (!running)
        return;
    const qint64 now = clock.elapsed();
    qint64 nextWake = std::numeric_limits<qint64>::max();

    if (current.stallTimeoutMs > 0) {
        if (now - lastLife >= current.stallTimeoutMs)
            return expire(QStringLiteral("no data for %1 ms").arg(current.stallTimeoutMs));
        nextWake = std::min(nextWake, lastLife + current.stallTimeoutMs);
    }
    if (current.deadlineMs >= 0) {
        if (now >= current.deadlineMs)
            return expire(QStringLiteral("not complete within %1 ms").arg(current.deadlineMs));
        nextWake = std::min<qint64>(nextWake, current.deadlineMs);
    }
    if (current.minimumBytesPerSecond > 0 && current.rateWindowMs > 0) {
        const qint64 span = now - windowStart;
        if (span >= current.rateWindowMs) {
            if (!windowCompleted && windowBytes * 1000 < current.minimumBytesPerSecond * span)
                return expire(QStringLiteral("%1 bytes in %2 ms, less than %3 bytes a second")
                                      .arg(windowBytes)
                                      .arg(span)
                                      .arg(current.minimumBytesPerSecond));
            windowStart = now;
            windowBytes = 0;
            windowCompleted = false;
        }
        nextWake = std::min<qint64>(nextWake, windowStart + current.rateWindowMs);
    }
    if (nextWake != std::numeric_limits<qint64>::max())
        timer.start(int(std::max<qint64>(1, nextWake - now)));
}

void TransferWatch::expire(const QString &why)
{
    stop();
    emit tooSlow(why);
}
