#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// How long a request may take to show that it is getting somewhere.
struct TransferLimits
{
    // No byte for this long is a stall; 0: not watched.
    int stallTimeoutMs = 30000;
    // Fewer bytes than this a second, over a whole window, is a stall too: a trickle of a byte
    // now and then restarts the stall time-out for ever. 0: no floor.
    qint64 minimumBytesPerSecond = 1024;
    int rateWindowMs = 60000;
    // For a small file of bounded size (a signature, a key list, an index): the whole request
    // must end within this; -1: no deadline.
    int deadlineMs = -1;
};

// Watches one transfer (or a set of them that count together) against its limits, on the
// thread it lives on, and says once when it has gone too slow. Its timer wakes only when a
// limit could be reached, not for every piece of a body.
class TransferWatch : public QObject
{
    Q_OBJECT

public:
    explicit TransferWatch(QObject *parent = nullptr);

    void setLimits(const TransferLimits &limits) { current = limits; }
    const TransferLimits &limits() const { return current; }

    // A transfer begins: every limit counts from now.
    void start();
    void stop();
    bool isActive() const { return running; }

    // Body bytes arrived; they count towards the rate and are a sign of life.
    void noteBytes(qint64 bytes);
    // Anything else that arrived (headers, a redirect).
    void noteSignOfLife();
    // One of a set of transfers that count together ended well: a window in which one did
    // is no stall, however few bytes it brought (many small ranges over a long round trip).
    void noteCompleted();

signals:
    // The transfer is too slow, and why; the watch has stopped.
    void tooSlow(const QString &why);

private:
    void check();
    void expire(const QString &why);

    TransferLimits current;
    QTimer timer;
    QElapsedTimer clock;
    qint64 lastLife = 0;    // ms on clock
    qint64 windowStart = 0; // ms on clock
    qint64 windowBytes = 0;
    bool windowCompleted = false;
    bool running = false;
};
