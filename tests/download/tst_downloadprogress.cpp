#include "downloadrun.h"
#include "minihttpserver.h"

#include <QTemporaryDir>
#include <QtTest>

// The progress a worker reports is the highest share of one file seen so far: it never
// decreases over the attempts that build that file, whatever the server does, and starts from
// nothing for the next file the same worker downloads.
class tst_DownloadProgress : public QObject
{
    Q_OBJECT

private slots:
    void unknownSizeLeavesProgressAlone();
    void oneDownloadNeverGoesBack();
    void nextDownloadStartsFromNothing_data();
    void nextDownloadStartsFromNothing();
    void workersKeepTheirOwnProgress();
};

namespace {

constexpr int FileSize = 100000;

// In pieces far enough apart to be reported one by one.
MiniHttpServer::Response inPieces(QList<MiniHttpServer::Fault> faults = {})
{
    MiniHttpServer::Response response = MiniHttpServer::resumable(QByteArray(FileSize, 'p'));
    response.pieceSize = FileSize / 5;
    response.pieceIntervalMs = 150; // longer than the network layer's pause between reports
    response.faults = faults;
    return response;
}

double shareOf(qlonglong bytes)
{
    return double(bytes) * 100.0 / FileSize;
}

} // namespace

void tst_DownloadProgress::unknownSizeLeavesProgressAlone()
{
    MiniHttpServer server;
    QVERIFY(server.isListening());
    server.setResponse("/unknown", MiniHttpServer::ok(QByteArray(1000, 'u'), MiniHttpServer::Framing::Chunked));
    QTemporaryDir folder;
    DownloadRun run(server.url("/unknown").toString(), folder.path());
    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 1);
    QVERIFY(!run.reports().isEmpty());
    for (const DownloadRun::Report &report : run.reports())
        QCOMPARE(report.progress, -1.0);
    QCOMPARE(run.worker().highestProgress(), 0.0);
}

// Broken off at 60 %, then the server has a new file and sends it from its first byte: the
// bar stays at 60 % until the new body passes it, and reaches exactly 100 with the last byte.
void tst_DownloadProgress::oneDownloadNeverGoesBack()
{
    MiniHttpServer server;
    QVERIFY(server.isListening());
    server.setResponse("/Tolva.zip", inPieces({ MiniHttpServer::Fault::changeValidator(60000) }));
    QTemporaryDir folder;
    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());

    QVERIFY(run.finishWithin());
    QCOMPARE(run.failures().size(), 1);
    const int firstAttempt = run.reports().size();
    QVERIFY2(firstAttempt >= 2, "the pieces arrive far enough apart to be reported one by one");
    for (const DownloadRun::Report &report : run.reports()) {
        QCOMPARE(report.totalBytes, FileSize);
        QCOMPARE(report.progress, shareOf(report.bytesRead));
    }
    QCOMPARE(run.reports().last().progress, 60.0);
    QCOMPARE(run.worker().highestProgress(), 60.0);

    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 1);
    const QList<DownloadRun::Report> second = run.reports().mid(firstAttempt);
    QVERIFY(second.size() >= 3);
    QVERIFY2(second.first().bytesRead < 60000, "the new file was sent from its first byte");
    for (const DownloadRun::Report &report : second) {
        QCOMPARE(report.progress, qMax(60.0, shareOf(report.bytesRead)));
        QCOMPARE(report.progress == 100.0, report.bytesRead == FileSize);
    }
    QCOMPARE(second.last().bytesRead, FileSize);
    QCOMPARE(run.worker().highestProgress(), 100.0);
}

void tst_DownloadProgress::nextDownloadStartsFromNothing_data()
{
    QTest::addColumn<bool>("hold");         // the first body is held at .part
    QTest::addColumn<qint64>("breakAt");    // the first download breaks off here; -1: completes
    QTest::addColumn<bool>("discard");      // the caller discards the first body

    QTest::newRow("a complete file, downloaded again") << false << qint64(-1) << false;
    // A package whose signature was refused: Retry downloads it again.
    QTest::newRow("a complete body held, then discarded") << true << qint64(-1) << true;
    QTest::newRow("a broken body discarded") << false << qint64(60000) << true;
}

void tst_DownloadProgress::nextDownloadStartsFromNothing()
{
    QFETCH(bool, hold);
    QFETCH(qint64, breakAt);
    QFETCH(bool, discard);

    MiniHttpServer server;
    QVERIFY(server.isListening());
    QList<MiniHttpServer::Fault> faults;
    if (breakAt >= 0)
        faults.append(MiniHttpServer::Fault::drop(breakAt));
    server.setResponse("/Tolva.zip", inPieces(faults));
    QTemporaryDir folder;
    DownloadRun run(server.url("/Tolva.zip").toString(), folder.path());
    run.worker().setHoldCompletedBody(hold);

    QVERIFY(run.finishWithin());
    QCOMPARE(run.worker().highestProgress(), breakAt < 0 ? 100.0 : shareOf(breakAt));
    if (discard)
        run.worker().discardBody();
    const int firstDownload = run.reports().size();

    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), breakAt < 0 ? 2 : 1);
    const QList<DownloadRun::Report> next = run.reports().mid(firstDownload);
    QVERIFY(next.size() >= 3);
    QVERIFY(next.first().bytesRead < FileSize);
    for (const DownloadRun::Report &report : next)
        QCOMPARE(report.progress, shareOf(report.bytesRead));
    QCOMPARE(next.last().progress, 100.0);
}

// Two workers, as for a package and its signature: neither takes the other's progress.
void tst_DownloadProgress::workersKeepTheirOwnProgress()
{
    MiniHttpServer server;
    QVERIFY(server.isListening());
    server.setResponse("/Tolva.zip", inPieces());
    server.setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(QByteArray(FileSize, 's')));
    QTemporaryDir folder;
    DownloadRun package(server.url("/Tolva.zip").toString(), folder.path());
    DownloadRun beside(server.url("/Tolva.zip.minisig").toString(), folder.path());

    QVERIFY(beside.finishWithin());
    QCOMPARE(beside.worker().highestProgress(), 100.0);
    QVERIFY(package.finishWithin());
    QVERIFY(package.reports().size() >= 3);
    for (const DownloadRun::Report &report : package.reports())
        QCOMPARE(report.progress, shareOf(report.bytesRead));
    QCOMPARE(beside.worker().highestProgress(), 100.0);
}

QTEST_GUILESS_MAIN(tst_DownloadProgress)
#include "tst_downloadprogress.moc"
