#pragma once

#include <QString>
#include <QVector>

// Decides how many connections a download by ranges keeps open, from what arrives: plain
// logic, fed with the body's bytes and the round trips of its requests, and asked every tick.
// Times are milliseconds on any clock that only goes forward.
//
// One connection first. On a long path with loss, one TCP connection gets a small share of the
// link (its sender halves its window at every loss), while the link itself has room: more
// connections then add up. Without loss one connection fills the link, and more only fill the
// bottleneck's queue. So connections are tried, and kept only where they pay:
// - A try adds connections (doubling while each connection gets far less than one reached
//   before loss set in, else one) and measures the total over a window once they had time to
//   start. It is kept when the total grew by a share of what the added ones should bring,
//   and taken back otherwise; after a try taken back, none for a while.
// - A round trip that grows under the load (a queue filling somewhere on the path) takes one
//   connection back, and holds the others.
class ConnectionController
{
public:
    struct Settings
    {
        int maximum = 8;
        // The window a rate is measured over: at least this long, and this many round trips.
        qint64 minimumWindowMs = 2000;
        int windowRoundTrips = 10;
        // A connection gets "far less" than one reached at its best below this share of it.
        double farBelowBest = 0.35;
        // What added connections must add to the total, in shares of what each connection
        // carried before; less where each was held far below its best (loss, not the link,
        // held it back), where the rate swings with every loss and a try is the likelier right.
        double growthNeeded = 0.3;
        double growthNeededUnderLoss = 0.1;
        // A round trip "grows" beyond the least one seen by this share of it, and at least by
        // roundTripSlackMs, in two samples running.
        double roundTripGrowth = 0.5;
        qint64 roundTripSlackMs = 15;
        // After a try taken back or a queue seen filling, no try for this long; for a shorter
        // while where each connection was held far below its best.
        qint64 holdMs = 30000;
        qint64 holdUnderLossMs = 10000;
    };

    ConnectionController();
    explicit ConnectionController(const Settings &settings);

    // Body bytes that arrived, on any of the connections.
    void noteBytes(qint64 nowMs, qint64 bytes);
    // The time from a request's start to its answer's first byte, on a connection that was
    // open already (a new one adds its set-up).
    void noteRoundTrip(qint64 nowMs, qint64 milliseconds);
    // A limit the server shows (it refused another connection): never more than this.
    void limitTo(int connections);

    // Asked every tick (a few times a second), with the connections open now: the connections
    // wanted from now on. A try during which fewer were open than it asked for (the file had
    // no more parts to give) proves nothing, and is kept as it is.
    int decide(qint64 nowMs, int openConnections);
    int wanted() const { return target; }
    // Whether a try has shown that more than one connection pays.
    bool parallelPays() const { return paid; }
    // Why the last change was made, for the support log; empty when there was none since the
    // last call.
    QString takeReason();

    // The total over the last window, bytes per second; -1 while unknown.
    qint64 rate(qint64 nowMs) const { return rateOver(nowMs, window(), 0); }
    qint64 bestConnectionRate() const { return best; } // bytes per second
    qint64 roundTrip() const { return leastRoundTrip; } // milliseconds; -1 while unknown

private:
    enum class Phase { Starting, Steady, Trying };

    qint64 window() const;
    qint64 roundTripOrAssumed() const;
    // The rate over a short window, one that still sees slow start and the bursts of a
    // server's pacing as one figure.
    qint64 shortWindow() const;
    // Bytes per second over the window that ends now; -1 when it reaches back before since.
    qint64 rateOver(qint64 nowMs, qint64 windowMs, qint64 sinceMs) const;
    void sample(qint64 nowMs);
    bool queueFilling() const;
    void change(qint64 nowMs, int connections, const QString &why);
    void startTry(qint64 nowMs, qint64 rate);
    void judgeTry(qint64 nowMs, qint64 rate);

    Settings settings;
    int target = 1;
    int ceiling;
    Phase phase = Phase::Starting;
    bool paid = false;
    qint64 firstByteMs = -1;
    qint64 changedMs = 0;
    qint64 holdUntilMs = 0;
    int before = 1;           // connections before the try
    qint64 rateBefore = 0;    // the total before it
    bool tryShort = false;    // fewer connections were open during the try than it asked for
    bool fullShares = false;  // each connection the last try added brought nearly a whole share
    bool tryUnderLoss = false; // each connection was held far below its best when the try began
    qint64 best = 0;          // the best rate one connection reached alone
    qint64 leastRoundTrip = -1;
    QVector<qint64> recentRoundTrips;
    qint64 bytes = 0;
    struct Sample
    {
        qint64 ms;
        qint64 bytes;
    };
    QVector<Sample> samples; // the byte count at each tick, for the window's rates
    QString reason;
};
