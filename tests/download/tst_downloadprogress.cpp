#include "downloadrun.h"
#include "minihttpserver.h"

#include <QTemporaryDir>
#include <QtTest>

// The highest progress is one value for the whole process, never reset, so its course is
// followed here in a process of its own, from the start, through several downloads in a row,
// one of them resumed.
class tst_DownloadProgress : public QObject
{
    Q_OBJECT

private slots:
    void progressNeverDecreasesAndEndsAtExactly100();

private:
    QList<DownloadRun::Report> download(MiniHttpServer &server, const QString &path);
};

namespace {

MiniHttpServer::Response inPieces(int size, int pieces)
{
    MiniHttpServer::Response response = MiniHttpServer::ok(QByteArray(size, 'p'));
    response.pieceSize = size / pieces;
    response.pieceIntervalMs = 150; // longer than the network layer's pause between reports
    return response;
}

} // namespace

QList<DownloadRun::Report> tst_DownloadProgress::download(MiniHttpServer &server, const QString &path)
{
    QTemporaryDir folder;
    DownloadRun run(server.url(path).toString(), folder.path());
    if (!run.finishWithin())
        return {};
    return run.reports();
}

void tst_DownloadProgress::progressNeverDecreasesAndEndsAtExactly100()
{
    MiniHttpServer server;
    QVERIFY(server.isListening());
    QCOMPARE(Download::highestProgress(), 0.0);

    // A download without a total leaves the highest progress alone.
    server.setResponse("/unknown", MiniHttpServer::ok(QByteArray(1000, 'u'), MiniHttpServer::Framing::Chunked));
    QList<DownloadRun::Report> reports = download(server, "/unknown");
    QVERIFY(!reports.isEmpty());
    QCOMPARE(Download::highestProgress(), 0.0);

    // Broken off at 60 %: the share received, rising, never 100.
    MiniHttpServer::Response cut = inPieces(100000, 5);
    cut.dropAfter = 60000;
    server.setResponse("/cut", cut);
    reports = download(server, "/cut");
    QVERIFY2(reports.size() >= 2, "the pieces arrive far enough apart to be reported one by one");
    for (const DownloadRun::Report &report : reports) {
        QCOMPARE(report.totalBytes, 100000);
        QCOMPARE(report.progress, double(report.bytesRead) / 1000.0);
    }
    QCOMPARE(reports.last().progress, 60.0);
    QCOMPARE(Download::highestProgress(), 60.0);

    // Resumed downloads count the bytes of earlier attempts: broken off at 70 % and at 90 %,
    // the second attempt starts from the 70 % already on disk and reports the share of the
    // whole file, rising from there.
    MiniHttpServer::Response resumable = MiniHttpServer::resumable(QByteArray(100000, 'r'));
    resumable.pieceSize = 5000;
    resumable.pieceIntervalMs = 150;
    resumable.faults = { MiniHttpServer::Fault::drop(70000), MiniHttpServer::Fault::drop(90000) };
    server.setResponse("/resumed", resumable);
    {
        QTemporaryDir folder;
        DownloadRun run(server.url("/resumed").toString(), folder.path());
        QVERIFY(run.finishWithin());
        const int firstAttempt = run.reports().size();
        QVERIFY(run.finishWithin());
        QCOMPARE(run.failures().size(), 2);
        reports = run.reports().mid(firstAttempt);
    }
    QVERIFY2(reports.size() >= 2, "the pieces arrive far enough apart to be reported one by one");
    double previous = 60.0;
    for (const DownloadRun::Report &report : reports) {
        QVERIFY(report.bytesRead > 70000);
        QVERIFY(report.bytesRead <= 90000);
        QCOMPARE(report.totalBytes, 100000);
        QCOMPARE(report.progress, double(report.bytesRead) / 1000.0);
        QVERIFY(report.progress >= previous);
        previous = report.progress;
    }
    const double afterResume = Download::highestProgress();
    QCOMPARE(afterResume, reports.last().progress);

    // The next download starts below that yet reports no less, then climbs to exactly 100
    // when, and only when, its last byte is in.
    server.setResponse("/full", inPieces(100000, 5));
    reports = download(server, "/full");
    QVERIFY(reports.size() >= 3);
    QCOMPARE(reports.first().progress, afterResume);
    QVERIFY(reports.first().bytesRead < 60000);
    previous = afterResume;
    for (const DownloadRun::Report &report : reports) {
        QVERIFY2(report.progress >= previous, qPrintable(QString::number(report.progress)));
        QCOMPARE(report.progress == 100.0, report.bytesRead == 100000);
        QCOMPARE(report.progress, qMax(afterResume, double(report.bytesRead) / 1000.0));
        previous = report.progress;
    }
    QCOMPARE(reports.last().bytesRead, 100000);
    QCOMPARE(Download::highestProgress(), 100.0);
}

QTEST_GUILESS_MAIN(tst_DownloadProgress)
#include "tst_downloadprogress.moc"
