#include "download/resumerecord.h"
#include "downloadrun.h"
#include "nginxserver.h"
#include "rangefileserver.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The whole download over as many connections as pay, against the in-process range server and
// nginx on the loopback: more connections where each is held back (a rate per connection), one
// where one gets all there is (a rate shared by all), one from a host without ranges; a part that
// breaks or stalls while others run, an attempt whose connections all break (the next resumes
// every part), a part that comes from another file.
namespace {

// Decisions at the loopback's pace: windows of a fraction of a second, parts of half a second.
PartedTransfer::Options quickParts()
{
    PartedTransfer::Options options;
    options.partMilliseconds = 400;
    options.partRoundTrips = 0;
    options.minimumPartBytes = 64 * 1024;
    options.recordIntervalMs = 200;
    options.tickMs = 50;
    options.controller.minimumWindowMs = 600;
    options.controller.holdMs = 60000;
    options.controller.holdUnderLossMs = 60000;
    return options;
}

void allowParts(Download &worker)
{
    worker.setParallelRanges(true);
    worker.setMinimumParallelSize(1024 * 1024);
    worker.setPartOptions(quickParts());
}

// What a connection may have read beyond its part before it was cut there: its read buffer
// and what the loopback held for it, at a few hundred kilobytes a second.
constexpr qint64 SlackPerConnection = 384 * 1024;

qint64 nginxBytesSent(const QStringList &log)
{
    qint64 sent = 0;
    for (const QString &line : log)
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    return sent;
}

} // namespace

Q_DECLARE_METATYPE(RangeFileServer::Fault)

class tst_ParallelDownload : public QObject
{
    Q_OBJECT

private slots:
    void moreConnectionsWhereEachIsHeldBack_data();
    void moreConnectionsWhereEachIsHeldBack();
    void oneConnectionWhereOneGetsAll();
    void oneConnectionFromAHostWithoutRanges();
    void aPartThatBreaksIsFetchedOnFromWhereItStopped_data();
    void aPartThatBreaksIsFetchedOnFromWhereItStopped();
    void theNextAttemptResumesEveryPart();
    void aPartFromAnotherFileStartsTheBodyOver_data();
    void aPartFromAnotherFileStartsTheBodyOver();
};

void tst_ParallelDownload::moreConnectionsWhereEachIsHeldBack_data()
{
    QTest::addColumn<bool>("nginx");
    QTest::newRow("in-process server, 1 MB/s a connection") << false;
    QTest::newRow("nginx, limit_rate 1m") << true;
}

void tst_ParallelDownload::moreConnectionsWhereEachIsHeldBack()
{
    QFETCH(bool, nginx);
#ifdef Q_OS_WIN
    if (nginx)
        QSKIP("nginx itself is tested on Linux; under wine the in-process row holds the same");
#endif
    // nginx limits each request, not each connection, and lets a fresh one burst: a larger file.
    const QByteArray package = randomBytes((nginx ? 12 : 6) * 1024 * 1024, 1);
    QTemporaryDir www;
    QTemporaryDir folder;
    QVERIFY(writeFile(www.filePath("Tolva.zip"), package));
    RangeFileServer server;
    server.setFile("/Tolva.zip", package);
    server.setRate(1024 * 1024, RangeFileServer::RateScope::PerConnection);
    NginxServer real;
    real.setServerDirectives(QStringLiteral("limit_rate 1m;"));
    if (nginx)
        QVERIFY2(real.start(www.path()), qPrintable(real.errorString()));
    const QString url = nginx ? real.url("/Tolva.zip") : server.url("/Tolva.zip").toString();

    DownloadRun run(url, folder.path());
    allowParts(run.worker());
    QVERIFY(run.finishWithin(30000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QVERIFY(!QFileInfo::exists(folder.filePath("Tolva.zip.resume")));
    QCOMPARE(run.debugLines(), (QStringList{ "Finished", "Download finished." }));

    const Download::PartsSummary summary = run.worker().partsSummary();
    QVERIFY(summary.parallelPaid);
    QVERIFY2(summary.mostConnections >= 4, qPrintable(QString::number(summary.mostConnections)));
    QVERIFY(summary.parts >= 4);
    const qint64 sent = nginx ? nginxBytesSent(real.accessLog()) : server.fileBytesSent();
    QVERIFY2(sent <= package.size() + summary.mostConnections * SlackPerConnection,
             qPrintable(QStringLiteral("%1 bytes sent for %2").arg(sent).arg(package.size())));

    // The progress is one figure, and never goes back.
    qlonglong last = 0;
    for (const DownloadRun::Report &report : run.reports()) {
        QVERIFY(report.bytesRead >= last);
        QCOMPARE(report.totalBytes, qlonglong(package.size()));
        last = report.bytesRead;
    }
    QCOMPARE(last, qlonglong(package.size()));
}

// The server's rate is shared by every connection (a line, not a server, holds it back): a try
// with two brings no more, and the download goes on over one.
void tst_ParallelDownload::oneConnectionWhereOneGetsAll()
{
    // Long enough for the try to be judged before the end: the first comes after two windows
    // of the round trip one connection has not measured yet, some three seconds.
    const QByteArray package = randomBytes(6 * 1024 * 1024, 2);
    QTemporaryDir folder;
    RangeFileServer server;
    server.setFile("/Tolva.zip", package);
    server.setRate(1024 * 1024, RangeFileServer::RateScope::Shared);

    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    allowParts(run.worker());
    QVERIFY(run.finishWithin(30000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    const Download::PartsSummary summary = run.worker().partsSummary();
    QVERIFY(!summary.parallelPaid);
    QCOMPARE(summary.connectionsAtEnd, 1);
    QVERIFY2(summary.mostConnections <= 2, qPrintable(QString::number(summary.mostConnections)));
    QVERIFY(server.fileBytesSent() <= package.size() + 2 * SlackPerConnection);
}

void tst_ParallelDownload::oneConnectionFromAHostWithoutRanges()
{
    const QByteArray package = randomBytes(3 * 1024 * 1024, 3);
    QTemporaryDir folder;
    RangeFileServer server;
    server.setFile("/Tolva.zip", package);
    server.setRangeSupport(false);
    server.setRate(2 * 1024 * 1024, RangeFileServer::RateScope::PerConnection);

    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    allowParts(run.worker());
    QVERIFY(run.finishWithin(30000));
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QCOMPARE(run.worker().partsSummary().mostConnections, 1);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(server.requests().first().range.isEmpty());
}

void tst_ParallelDownload::aPartThatBreaksIsFetchedOnFromWhereItStopped_data()
{
    QTest::addColumn<RangeFileServer::Fault>("fault");
    RangeFileServer::Fault drop;
    drop.dropAfter = 100 * 1024;
    QTest::newRow("a part's connection closes") << drop;
    RangeFileServer::Fault stall;
    stall.stallAfter = 100 * 1024;
    QTest::newRow("a part stalls") << stall;
    RangeFileServer::Fault busy;
    busy.status = 503;
    QTest::newRow("a part is refused with 503") << busy;
}

// The fourth request is a part fetched while others run: what it brought stays, the rest comes
// in a request of its own, and the download goes on in the same attempt.
void tst_ParallelDownload::aPartThatBreaksIsFetchedOnFromWhereItStopped()
{
    QFETCH(RangeFileServer::Fault, fault);
    const QByteArray package = randomBytes(6 * 1024 * 1024, 4);
    QTemporaryDir folder;
    RangeFileServer server;
    server.setFile("/Tolva.zip", package);
    server.setRate(1024 * 1024, RangeFileServer::RateScope::PerConnection);
    server.setFault(4, fault);

    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    allowParts(run.worker());
    run.worker().setStallTimeout(1500);
    QVERIFY(run.finishWithin(30000));
    QCOMPARE(run.failures().size(), 0);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QVERIFY(server.requests().size() >= 5);
    QVERIFY(!server.requests().at(3).range.isEmpty());
    const Download::PartsSummary summary = run.worker().partsSummary();
    QVERIFY2(server.fileBytesSent() <= package.size() + summary.mostConnections * SlackPerConnection,
             qPrintable(QStringLiteral("%1 bytes sent for %2").arg(server.fileBytesSent()).arg(package.size())));
}

// Every connection breaks at once: the attempt fails, its record names the parts that came,
// and the next attempt fetches only the others.
void tst_ParallelDownload::theNextAttemptResumesEveryPart()
{
    const QByteArray package = randomBytes(6 * 1024 * 1024, 5);
    QTemporaryDir folder;
    RangeFileServer server;
    server.setFile("/Tolva.zip", package);
    server.setRate(1024 * 1024, RangeFileServer::RateScope::PerConnection);

    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    allowParts(run.worker());
    // Once several parts are on their way, every connection breaks, and so does every new one.
    // Watched as the bytes arrive, not by a timer, which under wine waits behind them.
    bool cutDone = false;
    QObject::connect(&run.worker(), &Download::signalProgress, &server, [&] {
        if (cutDone)
            return;
        const std::optional<ResumeRecord> record = ResumeRecord::fromJson(readFile(folder.filePath("Tolva.zip.resume")));
        if (record && record->present.ranges().size() >= 3) {
            cutDone = true;
            RangeFileServer::Fault dropped;
            dropped.dropAfter = 0;
            server.setFaultFrom(server.requests().size() + 1, dropped);
            for (QTcpSocket *socket : server.findChildren<QTcpSocket *>())
                socket->abort();
        }
    });
    QVERIFY(run.finishWithin(30000));
    QVERIFY(cutDone);
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QVERIFY(run.failures().first().isTransient());
    const std::optional<ResumeRecord> record = ResumeRecord::fromJson(readFile(folder.filePath("Tolva.zip.resume")));
    QVERIFY(record && record->byRanges);
    QVERIFY2(record->present.ranges().size() >= 2, qPrintable(QString::number(record->present.ranges().size())));
    const qint64 there = record->present.totalLength();
    QVERIFY(there > 0 && there < package.size());
    // What the record names is there, byte for byte.
    const QByteArray part = readFile(folder.filePath("Tolva.zip.part"));
    for (const ByteRange &range : record->present.ranges())
        QVERIFY(part.mid(int(range.begin), int(range.length())) == package.mid(int(range.begin), int(range.length())));

    // The server back to its ways.
    server.setFaultFrom(1000000, {});
    server.resetCounters();
    const int requestsBefore = 0;
    QVERIFY(run.finishWithin(30000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    // The first request of the second attempt asks for the first gap alone.
    QVERIFY(server.requests().at(requestsBefore).range.startsWith("bytes="));
    QVERIFY(!server.requests().at(requestsBefore).ifRange.isEmpty());
    const qint64 slack = 8 * SlackPerConnection;
    QVERIFY2(server.fileBytesSent() <= package.size() - there + slack,
             qPrintable(QStringLiteral("%1 bytes sent for the %2 missing").arg(server.fileBytesSent()).arg(package.size() - there)));
}

void tst_ParallelDownload::aPartFromAnotherFileStartsTheBodyOver_data()
{
    QTest::addColumn<bool>("ignoreIfRange");
    QTest::newRow("If-Range honoured: the new file whole") << false;
    QTest::newRow("If-Range ignored: a part under another ETag") << true;
}

// The file on the server changes while its parts come: the body starts over with the new one,
// and nothing of the old one is in it.
void tst_ParallelDownload::aPartFromAnotherFileStartsTheBodyOver()
{
    QFETCH(bool, ignoreIfRange);
    const QByteArray first = randomBytes(8 * 1024 * 1024, 6);
    const QByteArray second = randomBytes(8 * 1024 * 1024 + 1000, 7);
    QTemporaryDir folder;
    RangeFileServer server;
    server.setFile("/Tolva.zip", first);
    server.setRate(1024 * 1024, RangeFileServer::RateScope::PerConnection);
    server.setIgnoreIfRange(ignoreIfRange);

    // The file changes once parts come: the first request is the first connection's, the
    // second the first part's; every later one meets the new file, while the answers already
    // under way go on with the old one. Counted by the server, not timed by the test, whose
    // timers may wait behind the transfer's events (under wine they do).
    server.replaceFileAfter(2, "/Tolva.zip", second);

    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    allowParts(run.worker());
    QSignalSpy restarted(&run.worker(), &Download::signalRestarted);
    QVERIFY(run.finishWithin(40000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), second);
    // Once at the start, once for the new file.
    QCOMPARE(restarted.count(), 2);
}

QTEST_GUILESS_MAIN(tst_ParallelDownload)
#include "tst_paralleldownload.moc"
