#include "transferrate.h"

#include <cmath>

namespace {

constexpr qint64 ShortestSpanMs = 1000;

} // namespace

void TransferRate::add(qint64 timeMs, qint64 bytes)
{
    if (!samples.isEmpty() && bytes < samples.last().second)
        samples.clear();
    samples.append({ timeMs, bytes });
    // One report older than the window stays, so that the window is covered from its start.
    while (samples.size() > 2 && samples.at(1).first <= timeMs - WindowMs)
        samples.removeFirst();
}

void TransferRate::reset()
{
    samples.clear();
}

double TransferRate::bytesPerSecond(qint64 nowMs) const
{
    if (samples.isEmpty())
        return 0;
    // A transfer that has gone quiet slows down with the time that passes without a report.
    const QPair<qint64, qint64> &first = samples.first();
    const qint64 start = qMax(first.first, nowMs - WindowMs);
    const qint64 span = nowMs - start;
    if (span < ShortestSpanMs || samples.size() < 2)
        return 0;
    // The bytes of the window: from the first report inside it, or the one just before.
    qint64 fromBytes = first.second;
    for (const auto &sample : samples) {
        if (sample.first > start)
            break;
        fromBytes = sample.second;
    }
    return double(samples.last().second - fromBytes) * 1000.0 / double(span);
}

qint64 TransferRate::secondsLeft(qint64 nowMs, qint64 bytesLeft) const
{
    const double speed = bytesPerSecond(nowMs);
    if (!(speed > 0))
        return -1;
    return qint64(std::ceil(double(qMax<qint64>(bytesLeft, 0)) / speed));
}
