#include "retryschedule.h"

#include "download/downloaderror.h"

#include <QtGlobal>

RetrySchedule::RetrySchedule(QList<int> delaysMs)
    : delays(std::move(delaysMs))
{
}

void RetrySchedule::startRound()
{
    used = 0;
}

int RetrySchedule::nextDelayMs(const DownloadError &error)
{
    if (!error.isTransient() || used >= delays.size())
        return -1;
    int delay = delays.at(used++);
    // A server that says when it can serve again is believed, within reason.
    if (error.retryAfterSeconds >= 0 && error.retryAfterSeconds <= LongestHonouredRetryAfterSeconds)
        delay = qMax(delay, error.retryAfterSeconds * 1000);
    return delay;
}
