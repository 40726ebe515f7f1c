#include "rateclock.h"

RateClock::RateClock(QObject *parent)
    : QObject(parent)
{
    elapsed.start();
    beatTimer.setInterval(BeatIntervalMs);
    connect(&beatTimer, &QTimer::timeout, this, &RateClock::beat);
}

qint64 RateClock::now() const
{
    return elapsed.elapsed();
}

void RateClock::startBeating()
{
    beatTimer.start();
}

void RateClock::stopBeating()
{
    beatTimer.stop();
}

bool RateClock::isBeating() const
{
    return beatTimer.isActive();
}
