#pragma once

#include <QList>

struct DownloadError;

// Decides whether and when a failed download is tried again. One round is the user's start
// or click on Retry; within it every transient failure earns one more automatic try after
// the next wait of the list, until the list is used up.
class RetrySchedule
{
public:
    // A Retry-After longer than this is not waited for; the usual wait applies instead.
    static constexpr int LongestHonouredRetryAfterSeconds = 60;

    explicit RetrySchedule(QList<int> delaysMs = {});

    void startRound();

    // The wait before the next automatic try, in milliseconds, or -1 when the failure is
    // final or the round's tries are used up. A positive answer counts as a try used.
    int nextDelayMs(const DownloadError &error);

    // How many automatic tries the round has used, the one being waited for included.
    int triesUsed() const { return used; }
    int triesPerRound() const { return int(delays.size()); }

private:
    QList<int> delays;
    int used = 0;
};
