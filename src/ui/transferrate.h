#pragma once

#include <QList>
#include <QPair>
#include <QtGlobal>

// The speed of a transfer, averaged over its last few seconds, from reports of the bytes it
// has so far at a given time. Plain values in, plain values out: the caller owns the clock.
class TransferRate
{
public:
    static constexpr qint64 WindowMs = 5000;

    // Bytes so far (of the whole file, or of those to fetch) at a time in milliseconds. A
    // count lower than the last one begins a new transfer.
    void add(qint64 timeMs, qint64 bytes);
    void reset();
    // The bytes of the last report; 0 before any.
    qint64 lastBytes() const { return samples.isEmpty() ? 0 : samples.last().second; }

    // Over the last WindowMs before nowMs (or since the first report, when that is later);
    // 0 for the first second, which says little.
    double bytesPerSecond(qint64 nowMs) const;
    // Whole seconds until bytesLeft have come at the current speed, rounded up; -1 when the
    // speed is 0.
    qint64 secondsLeft(qint64 nowMs, qint64 bytesLeft) const;

private:
    QList<QPair<qint64, qint64>> samples; // (time, bytes), oldest first
};
