#include "download/connectioncontroller.h"

#include <QtTest>

#include <functional>

namespace {

// A path as the controller sees it: the bytes per second that n connections bring together,
// t milliseconds after the first one started, with each added connection starting up one round
// trip after it was asked for. A connection in slow start reaches a peak before loss sets in.
struct Path
{
    std::function<double(int connections, qint64 sinceStartMs)> rate;
    qint64 roundTripMs = 100;
};

struct Run
{
    QVector<int> wanted; // at each tick
    int finalWanted = 0;
    int most = 0;
    bool paid = false;

    // The first tick at which the controller wanted at least n connections; -1: never.
    int tickReaching(int n) const
    {
        for (int i = 0; i < wanted.size(); ++i) {
            if (wanted.at(i) >= n)
                return i;
        }
        return -1;
    }
};

constexpr qint64 TickMs = 250;

// Runs the controller over a path for a while, ticking as the transfer does.
Run simulate(const Path &path, qint64 durationMs, ConnectionController::Settings settings = {},
             const std::function<void(ConnectionController &, qint64)> &during = {})
{
    ConnectionController controller(settings);
    Run run;
    int open = 1;
    QVector<qint64> startedAt{ 0 }; // when each open connection started bringing bytes
    for (qint64 now = 0; now <= durationMs; now += TickMs) {
        int bringing = 0;
        for (qint64 start : qAsConst(startedAt))
            bringing += now >= start ? 1 : 0;
        const double bytes = path.rate(bringing, now) * TickMs / 1000.0;
        if (bytes > 0)
            controller.noteBytes(now, qint64(bytes));
        // Every request's round trip, as the parts measure them.
        controller.noteRoundTrip(now, path.roundTripMs);
        if (during)
            during(controller, now);
        const int wanted = controller.decide(now, open);
        if (qEnvironmentVariableIsSet("TOLVA_TRACE")) {
            const QString why = controller.takeReason();
            if (!why.isEmpty())
                qDebug() << now << wanted << why;
        }
        while (open < wanted) {
            startedAt.append(now + 2 * path.roundTripMs);
            ++open;
        }
        while (open > wanted) {
            startedAt.removeLast();
            --open;
        }
        run.wanted.append(wanted);
        run.most = qMax(run.most, wanted);
    }
    run.finalWanted = controller.wanted();
    run.paid = controller.parallelPays();
    return run;
}

// One connection in slow start: its rate doubles each round trip from 20 kB/s up to the
// peak, holds a round trip, then falls to what loss leaves it.
double slowStartThenLoss(qint64 sinceStartMs, qint64 roundTripMs, double peak, double afterLoss)
{
    double rate = 20000.0;
    qint64 t = 0;
    while (rate < peak && t < sinceStartMs) {
        rate *= 2.0;
        t += roundTripMs;
    }
    if (sinceStartMs < t + roundTripMs)
        return qMin(rate, peak);
    return afterLoss;
}

} // namespace

class tst_ConnectionController : public QObject
{
    Q_OBJECT

private slots:
    void addsConnectionsWhereEachIsHeldBack_data();
    void addsConnectionsWhereEachIsHeldBack();
    void keepsOneWhereOneFillsTheLink_data();
    void keepsOneWhereOneFillsTheLink();
    void stopsWhereTheTotalStopsGrowing();
    void dropsBackWhenTheRoundTripGrows();
    void aServerLimitIsKept();
    void aTryWithFewerConnectionsOpenProvesNothing();
};

void tst_ConnectionController::addsConnectionsWhereEachIsHeldBack_data()
{
    QTest::addColumn<qint64>("roundTripMs");
    QTest::addColumn<double>("peak");          // bytes per second one connection reaches in slow start
    QTest::addColumn<double>("perConnection"); // what each gets once loss (or the server) holds it
    QTest::addColumn<int>("withinTicks");      // eight connections by then

    // 100 ms, 0.5 % loss: as measured on the emulator, 2.8 MB/s at the peak, 0.2 to 0.3 after.
    QTest::newRow("100 ms, loss") << qint64(100) << 2.8e6 << 0.25e6 << 48;
    QTest::newRow("200 ms, more loss") << qint64(200) << 1.2e6 << 0.1e6 << 64;
    // A server that limits every connection to 2 MB/s: no peak, and still each one adds.
    QTest::newRow("2 MB/s per connection") << qint64(5) << 2e6 << 2e6 << 48;
}

void tst_ConnectionController::addsConnectionsWhereEachIsHeldBack()
{
    QFETCH(qint64, roundTripMs);
    QFETCH(double, peak);
    QFETCH(double, perConnection);
    QFETCH(int, withinTicks);

    Path path;
    path.roundTripMs = roundTripMs;
    const double link = 12.5e6;
    path.rate = [&](int connections, qint64 since) {
        const double first = slowStartThenLoss(since, roundTripMs, peak, perConnection);
        return qMin(link, first + (connections - 1) * perConnection);
    };
    const Run run = simulate(path, 60000);

    QCOMPARE(run.finalWanted, 8);
    QVERIFY(run.paid);
    const int reached = run.tickReaching(8);
    QVERIFY2(reached >= 0 && reached <= withinTicks, qPrintable(QString::number(reached)));
    // Never more than asked for, and never back below what paid.
    for (int i = run.tickReaching(2); i < run.wanted.size(); ++i)
        QVERIFY(run.wanted.at(i) >= 2);
}

void tst_ConnectionController::keepsOneWhereOneFillsTheLink_data()
{
    QTest::addColumn<qint64>("roundTripMs");
    QTest::addColumn<double>("link");

    QTest::newRow("30 ms, 58 MB/s") << qint64(30) << 58e6;
    QTest::newRow("100 ms, 100 Mbit/s") << qint64(100) << 12.5e6;
}

// One connection fills the link; more share it, and a little less besides (a queue that
// overflows costs them a loss now and then).
void tst_ConnectionController::keepsOneWhereOneFillsTheLink()
{
    QFETCH(qint64, roundTripMs);
    QFETCH(double, link);

    Path path;
    path.roundTripMs = roundTripMs;
    path.rate = [&](int connections, qint64 since) {
        const double first = slowStartThenLoss(since, roundTripMs, link, link * 0.97);
        return connections == 1 ? first : link * 0.95;
    };
    ConnectionController::Settings settings;
    const Run run = simulate(path, 25000, settings);

    QCOMPARE(run.finalWanted, 1);
    QVERIFY(!run.paid);
    // A try may come once; taken back, none follows within the hold.
    int tries = 0;
    for (int i = 1; i < run.wanted.size(); ++i)
        tries += run.wanted.at(i) > run.wanted.at(i - 1) ? 1 : 0;
    QVERIFY2(tries <= 1, qPrintable(QString::number(tries)));
    QVERIFY(run.most <= 2);
}

// Loss holds each connection back, but the link holds all of them to 1 MB/s: more than four
// bring nothing.
void tst_ConnectionController::stopsWhereTheTotalStopsGrowing()
{
    Path path;
    path.rate = [](int connections, qint64 since) {
        const double first = slowStartThenLoss(since, 100, 2.8e6, 0.25e6);
        return qMin(1.0e6, first + (connections - 1) * 0.25e6);
    };
    const Run run = simulate(path, 60000);

    QVERIFY(run.paid);
    QVERIFY2(run.finalWanted >= 3 && run.finalWanted <= 5, qPrintable(QString::number(run.finalWanted)));
    // Tried beyond, taken back, and held there.
    const int back = run.tickReaching(run.most) + 1;
    for (int i = back + 30000 / TickMs / 2; i < run.wanted.size() && i < back + 30000 / TickMs; ++i)
        QCOMPARE(run.wanted.at(i), run.finalWanted);
}

// A queue fills on the path once the connections bring more than it drains: the round trip
// grows, and a connection is taken back.
void tst_ConnectionController::dropsBackWhenTheRoundTripGrows()
{
    Path path;
    path.rate = [](int connections, qint64 since) {
        return slowStartThenLoss(since, 100, 2.8e6, 0.25e6) + (connections - 1) * 0.25e6;
    };
    int wantedWhenQueued = 0;
    const Run run = simulate(path, 40000, {}, [&](ConnectionController &controller, qint64 now) {
        if (now == 20000) {
            wantedWhenQueued = controller.wanted();
            controller.noteRoundTrip(now, 190);
            controller.noteRoundTrip(now, 210);
        }
    });

    QCOMPARE(wantedWhenQueued, 8);
    QVERIFY2(run.wanted.at(20500 / TickMs) == 7, qPrintable(QString::number(run.wanted.at(20500 / TickMs))));
    // Held, not tried again at once.
    QCOMPARE(run.wanted.at(30000 / TickMs), 7);
}

void tst_ConnectionController::aServerLimitIsKept()
{
    Path path;
    path.rate = [](int connections, qint64 since) {
        return slowStartThenLoss(since, 100, 2.8e6, 0.25e6) + (connections - 1) * 0.25e6;
    };
    const Run run = simulate(path, 30000, {}, [](ConnectionController &controller, qint64 now) {
        if (now == 5000)
            controller.limitTo(3);
    });

    QCOMPARE(run.finalWanted, 3);
    for (int i = 5000 / TickMs; i < run.wanted.size(); ++i)
        QVERIFY(run.wanted.at(i) <= 3);
}

// Towards a file's end there may be fewer parts than connections: a try that could not open
// them all proves nothing either way, and is neither kept as paying nor taken back.
void tst_ConnectionController::aTryWithFewerConnectionsOpenProvesNothing()
{
    ConnectionController controller;
    qint64 now = 0;
    for (; now <= 3000; now += TickMs) {
        controller.noteBytes(now, qint64(slowStartThenLoss(now, 100, 2.8e6, 0.25e6) * TickMs / 1000));
        controller.noteRoundTrip(now, 100);
        controller.decide(now, 1);
    }
    QCOMPARE(controller.wanted(), 2);
    // The second connection never comes: nothing left to fetch but the first one's part.
    for (; now <= 8000; now += TickMs) {
        controller.noteBytes(now, qint64(0.25e6 * TickMs / 1000));
        controller.decide(now, 1);
    }
    QVERIFY(!controller.parallelPays());
    QVERIFY(controller.wanted() >= 2);
}

QTEST_GUILESS_MAIN(tst_ConnectionController)
#include "tst_connectioncontroller.moc"
