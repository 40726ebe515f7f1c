#include "connectioncontroller.h"

#include <algorithm>

namespace {

// Until a request's round trip is measured, the window assumes one of this length.
constexpr qint64 AssumedRoundTripMs = 100;

} // namespace

ConnectionController::ConnectionController()
    : ConnectionController(Settings())
{
}

ConnectionController::ConnectionController(const Settings &settings)
    : settings(settings)
    , ceiling(qMax(1, settings.maximum))
{
}

void ConnectionController::noteBytes(qint64 nowMs, qint64 count)
{
    if (firstByteMs < 0) {
        firstByteMs = nowMs;
        changedMs = nowMs;
        samples.append({ nowMs, bytes });
    }
    bytes += count;
}

void ConnectionController::noteRoundTrip(qint64 nowMs, qint64 milliseconds)
{
    Q_UNUSED(nowMs)
    if (milliseconds < 0)
        return;
    if (leastRoundTrip < 0 || milliseconds < leastRoundTrip)
        leastRoundTrip = milliseconds;
    recentRoundTrips.append(milliseconds);
    if (recentRoundTrips.size() > 2)
        recentRoundTrips.removeFirst();
}

void ConnectionController::limitTo(int connections)
{
    ceiling = qBound(1, connections, ceiling);
    if (target > ceiling) {
        target = ceiling;
        phase = Phase::Steady;
        reason = QStringLiteral("the server allows %1").arg(ceiling);
    }
}

qint64 ConnectionController::roundTripOrAssumed() const
{
    return leastRoundTrip >= 0 ? leastRoundTrip : AssumedRoundTripMs;
}

qint64 ConnectionController::window() const
{
    return qMax(settings.minimumWindowMs, settings.windowRoundTrips * roundTripOrAssumed());
}

qint64 ConnectionController::shortWindow() const
{
    return qMax<qint64>(1000, 4 * roundTripOrAssumed());
}

qint64 ConnectionController::rateOver(qint64 nowMs, qint64 windowMs, qint64 sinceMs) const
{
    const qint64 start = qMax(nowMs - windowMs, sinceMs);
    const auto first = std::lower_bound(samples.cbegin(), samples.cend(), start,
                                        [](const Sample &sample, qint64 ms) { return sample.ms < ms; });
    if (first == samples.cend() || nowMs - first->ms < windowMs / 2)
        return -1;
    return (bytes - first->bytes) * 1000 / qMax<qint64>(1, nowMs - first->ms);
}

void ConnectionController::sample(qint64 nowMs)
{
    samples.append({ nowMs, bytes });
    // Enough for every window asked for, and a little more.
    const qint64 keepFrom = nowMs - 3 * window() - 1000;
    int drop = 0;
    while (drop < samples.size() - 2 && samples.at(drop).ms < keepFrom)
        ++drop;
    samples.remove(0, drop);
}

bool ConnectionController::queueFilling() const
{
    if (leastRoundTrip < 0 || recentRoundTrips.size() < 2)
        return false;
    const qint64 limit = leastRoundTrip
            + qMax(settings.roundTripSlackMs, qint64(leastRoundTrip * settings.roundTripGrowth));
    return std::all_of(recentRoundTrips.cbegin(), recentRoundTrips.cend(),
                       [limit](qint64 roundTrip) { return roundTrip > limit; });
}

int ConnectionController::decide(qint64 nowMs, int openConnections)
{
    if (firstByteMs < 0)
        return target;
    sample(nowMs);
    const qint64 span = window();

    // What one connection reaches alone, over a few round trips: in slow start, before a loss.
    if (target == 1 && openConnections <= 1 && phase != Phase::Trying)
        best = qMax(best, rateOver(nowMs, shortWindow(), changedMs));

    if (target > 1 && queueFilling()) {
        change(nowMs, target - 1, QStringLiteral("the round trip grows (%1 ms, at least %2 ms)")
                                          .arg(recentRoundTrips.last()).arg(leastRoundTrip));
        phase = Phase::Steady;
        holdUntilMs = nowMs + settings.holdMs;
        recentRoundTrips.clear();
        return target;
    }

    switch (phase) {
    case Phase::Starting: {
        // Loss has set in once the rate falls far below the best: a try at once. Else one once
        // slow start is surely over.
        const qint64 now = rateOver(nowMs, shortWindow(), changedMs);
        // Not while slow start still winds down: the rate before the try would be too high.
        const bool lossSetIn = nowMs - firstByteMs >= qMax(span / 2, 2 * shortWindow()) && now > 0 && best > 0
                && now < settings.farBelowBest * best;
        if (lossSetIn || nowMs - firstByteMs >= 2 * span) {
            phase = Phase::Steady;
            const qint64 rate = lossSetIn ? now : rateOver(nowMs, span, changedMs);
            if (target < ceiling && rate > 0)
                startTry(nowMs, rate);
        }
        break;
    }
    case Phase::Steady:
        if (target < ceiling && nowMs >= holdUntilMs && nowMs - changedMs >= span) {
            const qint64 rate = rateOver(nowMs, span, changedMs);
            if (rate > 0)
                startTry(nowMs, rate);
        }
        break;
    case Phase::Trying: {
        // The added connections need a few round trips before their first byte.
        const qint64 settle = qMax<qint64>(500, 3 * roundTripOrAssumed() + 200);
        if (nowMs - changedMs >= settle && openConnections < target)
            tryShort = true;
        if (nowMs - changedMs >= settle + span)
            judgeTry(nowMs, rateOver(nowMs, span, changedMs + settle));
        break;
    }
    }
    return target;
}

void ConnectionController::startTry(qint64 nowMs, qint64 rate)
{
    before = target;
    tryShort = false;
    rateBefore = qMax<qint64>(0, rate);
    const qint64 perConnection = rateBefore / before;
    const bool farBelow = best > 0 && perConnection < settings.farBelowBest * best;
    // Doubling while each connection is held far below what one can reach, or while each one
    // added last time brought nearly a whole connection's share (a server that limits every
    // connection); one more otherwise.
    const int added = farBelow || fullShares ? before : 1;
    tryUnderLoss = farBelow;
    phase = Phase::Trying;
    change(nowMs, qMin(ceiling, before + added),
           QStringLiteral("trying %1 connections: %2 bytes/s on %3, the best of one %4 bytes/s")
                   .arg(qMin(ceiling, before + added)).arg(rateBefore).arg(before).arg(best));
}

void ConnectionController::judgeTry(qint64 nowMs, qint64 rate)
{
    if (tryShort) {
        phase = Phase::Steady;
        changedMs = nowMs;
        reason = QStringLiteral("%1 connections asked for, fewer open: the try proves nothing").arg(target);
        return;
    }
    const double growth = tryUnderLoss ? settings.growthNeededUnderLoss : settings.growthNeeded;
    const double needed = rateBefore * (1.0 + growth * double(target - before) / double(before));
    if (rate >= 0 && rate >= needed) {
        paid = true;
        const double share = rateBefore > 0
                ? (double(rate) / double(rateBefore) - 1.0) * double(before) / double(target - before)
                : 1.0;
        fullShares = share >= 0.7;
        const QString kept = QStringLiteral("%1 connections kept: %2 bytes/s, %3 on %4")
                                     .arg(target).arg(rate).arg(rateBefore).arg(before);
        reason = kept;
        if (target < ceiling) {
            startTry(nowMs, rate);
            reason = kept + QStringLiteral("; ") + reason;
        } else {
            phase = Phase::Steady;
            changedMs = nowMs;
        }
        return;
    }
    const int tried = target;
    fullShares = false;
    phase = Phase::Steady;
    holdUntilMs = nowMs + (tryUnderLoss ? settings.holdUnderLossMs : settings.holdMs);
    change(nowMs, before, QStringLiteral("back to %1 connections: %2 bytes/s on %3, %4 on %1")
                                  .arg(before).arg(rate).arg(tried).arg(rateBefore));
}

void ConnectionController::change(qint64 nowMs, int connections, const QString &why)
{
    target = qBound(1, connections, ceiling);
    changedMs = nowMs;
    reason = why;
}

QString ConnectionController::takeReason()
{
    QString taken;
    taken.swap(reason);
    return taken;
}
