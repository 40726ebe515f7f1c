/*
 * Checks the decision whether a failed download is tried again, and after how many milliseconds.
 * The tests build errors with failure() and feed them to a RetrySchedule, which keeps its place in
 * a list of waits from one call to the next. A result of -1 means no further automatic try, either
 * because the failure is not a passing one or because the waits are used up. startRound() puts the
 * schedule back to its first wait.
 */
#include "download/downloaderror.h"
#include "flow/retryschedule.h"

#include <QtTest>

namespace {

// The defaults describe a failure without an HTTP answer: status 0, and -1 for a server that named
// no wait.
DownloadError failure(DownloadFailure kind, int httpStatus = 0, int retryAfter = -1)
{
    DownloadError error;
    error.failure = kind;
    error.httpStatus = httpStatus;
    error.retryAfterSeconds = retryAfter;
    return error;
}

} // namespace

class tst_RetrySchedule : public QObject
{
    Q_OBJECT

private slots:
    void whichFailuresAreTriedAgain_data();
    void whichFailuresAreTriedAgain();
    void waitsGrowThenRunOut();
    void retryAfterWithinReason_data();
    void retryAfterWithinReason();
    void aNewRoundStartsAfresh();
};

void tst_RetrySchedule::whichFailuresAreTriedAgain_data()
{
    QTest::addColumn<DownloadError>("error");
    QTest::addColumn<bool>("transient");

    QTest::newRow("refused") << failure(DownloadFailure::ConnectionRefused) << true;
    QTest::newRow("closed early") << failure(DownloadFailure::ConnectionClosed) << true;
    QTest::newRow("host not found") << failure(DownloadFailure::HostNotFound) << true;
    QTest::newRow("timed out") << failure(DownloadFailure::TimedOut) << true;
    QTest::newRow("stalled") << failure(DownloadFailure::Stalled) << true;
    for (int status : { 408, 429, 500, 502, 503, 504 })
        QTest::addRow("HTTP %d", status) << failure(DownloadFailure::HttpStatus, status) << true;
    for (int status : { 400, 401, 403, 404, 410, 416, 501 })
        QTest::addRow("HTTP %d", status) << failure(DownloadFailure::HttpStatus, status) << false;
    QTest::newRow("invalid URL") << failure(DownloadFailure::InvalidUrl) << false;
    QTest::newRow("TLS") << failure(DownloadFailure::Tls) << false;
    QTest::newRow("redirect refused") << failure(DownloadFailure::RedirectRefused) << false;
    QTest::newRow("disk full") << failure(DownloadFailure::DiskFull) << false;
    QTest::newRow("file error") << failure(DownloadFailure::FileError) << false;
}

void tst_RetrySchedule::whichFailuresAreTriedAgain()
{
    QFETCH(DownloadError, error);
    QFETCH(bool, transient);

    // With two waits at hand, a -1 can come only from the kind of failure, not from an exhausted
    // schedule. A final failure also leaves triesUsed() at 0.
    RetrySchedule schedule({ 1000, 2000 });
    QCOMPARE(schedule.nextDelayMs(error), transient ? 1000 : -1);
    QCOMPARE(schedule.triesUsed(), transient ? 1 : 0);
}

void tst_RetrySchedule::waitsGrowThenRunOut()
{
    RetrySchedule schedule({ 1000, 2000, 4000, 8000, 16000 });
    const DownloadError broken = failure(DownloadFailure::ConnectionClosed);
    QList<int> waits;
    for (int i = 0; i < 7; ++i)
        waits << schedule.nextDelayMs(broken);
    // Seven calls meet five waits, so the last two get -1, and those two are not counted as tries.
    QCOMPARE(waits, (QList<int>{ 1000, 2000, 4000, 8000, 16000, -1, -1 }));
    QCOMPARE(schedule.triesUsed(), 5);
    QCOMPARE(schedule.triesPerRound(), 5);
}

void tst_RetrySchedule::retryAfterWithinReason_data()
{
    QTest::addColumn<int>("retryAfter");
    QTest::addColumn<int>("wait");

    QTest::newRow("none") << -1 << 2000;
    QTest::newRow("zero: the usual wait") << 0 << 2000;
    QTest::newRow("shorter than the wait") << 1 << 2000;
    // The server's wait is in seconds and the result in milliseconds: 7 becomes 7000, which beats
    // the 2000 of the schedule. A wait of 1 second would be 1000, so the longer 2000 stays.
    QTest::newRow("longer than the wait") << 7 << 7000;
    QTest::newRow("a minute") << 60 << 60000;
    // The limit of 60 seconds is inclusive. One second more is not cut down to 60 but dropped, and
    // the schedule's own wait applies.
    QTest::newRow("over a minute: ignored") << 61 << 2000;
    QTest::newRow("an hour: ignored") << 3600 << 2000;
}

void tst_RetrySchedule::retryAfterWithinReason()
{
    QFETCH(int, retryAfter);
    QFETCH(int, wait);

    RetrySchedule schedule({ 2000 });
    QCOMPARE(schedule.nextDelayMs(failure(DownloadFailure::HttpStatus, 503, retryAfter)), wait);
}

void tst_RetrySchedule::aNewRoundStartsAfresh()
{
    RetrySchedule schedule({ 1000, 2000 });
    const DownloadError refused = failure(DownloadFailure::ConnectionRefused);
    schedule.nextDelayMs(refused);
    schedule.nextDelayMs(refused);
    // The two waits are spent by the calls before, so the new round below starts from an exhausted
    // schedule.
    QCOMPARE(schedule.nextDelayMs(refused), -1);

    schedule.startRound();
    QCOMPARE(schedule.triesUsed(), 0);
    QCOMPARE(schedule.nextDelayMs(refused), 1000);
}

QTEST_GUILESS_MAIN(tst_RetrySchedule)
#include "tst_retryschedule.moc"
