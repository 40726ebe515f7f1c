#include "download/resumerecord.h"
#include "downloadrun.h"
#include "rangefileserver.h"
#include "testfiles.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// The download worker among mirrors: a mirror that stalls halfway gives way to the next, which
// continues the bytes there only where the mirrors are interchangeable (a check proves the whole
// file later) and has a file of the same size; otherwise the body starts over at the next one.
// The mirror whose bytes an attempt left is where the next attempt begins.
namespace {

RangeFileServer::Fault stallAfter(qint64 bytes)
{
    RangeFileServer::Fault fault;
    fault.stallAfter = bytes;
    return fault;
}

} // namespace

class tst_MirrorDownload : public QObject
{
    Q_OBJECT

private slots:
    void aStalledMirrorGivesWayToTheNext_data();
    void aStalledMirrorGivesWayToTheNext();
    void aMirrorOfAnotherSizeIsPassedOver();
    void theNextAttemptBeginsWhereTheBytesCameFrom();
};

void tst_MirrorDownload::aStalledMirrorGivesWayToTheNext_data()
{
    QTest::addColumn<bool>("interchangeable");
    QTest::newRow("interchangeable: the next one continues") << true;
    QTest::newRow("not interchangeable: the next one starts over") << false;
}

void tst_MirrorDownload::aStalledMirrorGivesWayToTheNext()
{
    QFETCH(bool, interchangeable);
    const QByteArray package = randomBytes(1024 * 1024, 1);
    const qint64 half = package.size() / 2;
    RangeFileServer first;
    RangeFileServer second;
    first.setFile("/Tolva.zip", package);
    // Another server's validator: the same file under another name for it.
    second.setValidator(RangeFileServer::Validator::LastModified);
    second.setFile("/Tolva.zip", package);
    first.setFault(1, stallAfter(half));
    QTemporaryDir folder;

    DownloadRun run(first.url("/Tolva.zip").toString(), folder.path());
    run.worker().setMirrors({ first.url("/Tolva.zip").toString(), second.url("/Tolva.zip").toString() });
    run.worker().setMirrorsInterchangeable(interchangeable);
    run.worker().setStallTimeout(800);
    QSignalSpy serving(&run.worker(), &Download::signalMirror);
    QVERIFY(run.finishWithin(20000));
    QCOMPARE(run.failures().size(), 0);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QCOMPARE(serving.size(), 2);
    QCOMPARE(serving.last().at(0).toInt(), 1);
    QCOMPARE(run.worker().mirrorIndex(), 1);

    QCOMPARE(second.requests().size(), 1);
    if (interchangeable) {
        // The rest, without the first server's validator, which means nothing to the second.
        QCOMPARE(second.requests().first().range, "bytes=" + QByteArray::number(half) + '-');
        QVERIFY(second.requests().first().ifRange.isEmpty());
        QCOMPARE(second.fileBytesSent(), package.size() - half);
    } else {
        QVERIFY(second.requests().first().range.isEmpty());
        QCOMPARE(second.fileBytesSent(), qint64(package.size()));
    }
    // The debug lines of one attempt that succeeded.
    QCOMPARE(run.debugLines(), (QStringList{ "Finished", "Download finished." }));
}

// The second mirror has another file of the same name (another size): its bytes never join the
// first one's, and the third mirror continues them.
void tst_MirrorDownload::aMirrorOfAnotherSizeIsPassedOver()
{
    const QByteArray package = randomBytes(1024 * 1024, 2);
    const QByteArray other = randomBytes(900 * 1024, 3);
    const qint64 part = package.size() / 3;
    RangeFileServer first;
    RangeFileServer elsewhere;
    RangeFileServer third;
    first.setFile("/Tolva.zip", package);
    elsewhere.setFile("/Tolva.zip", other);
    third.setFile("/Tolva.zip", package);
    first.setFault(1, stallAfter(part));
    QTemporaryDir folder;

    DownloadRun run(first.url("/Tolva.zip").toString(), folder.path());
    run.worker().setMirrors({ first.url("/Tolva.zip").toString(), elsewhere.url("/Tolva.zip").toString(),
                              third.url("/Tolva.zip").toString() });
    run.worker().setMirrorsInterchangeable(true);
    run.worker().setStallTimeout(800);
    QVERIFY(run.finishWithin(20000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QCOMPARE(run.worker().mirrorIndex(), 2);
    QCOMPARE(third.fileBytesSent(), package.size() - part);
}

// Every mirror fails in the first attempt, the second one after sending part of the body: the
// next attempt begins with that one, under its own validator, where it stopped.
void tst_MirrorDownload::theNextAttemptBeginsWhereTheBytesCameFrom()
{
    const QByteArray package = randomBytes(1024 * 1024, 4);
    const qint64 part = 400 * 1024;
    RangeFileServer first;
    RangeFileServer second;
    first.setFile("/Tolva.zip", package);
    second.setFile("/Tolva.zip", package);
    RangeFileServer::Fault refused;
    refused.status = 503;
    first.setFaultFrom(1, refused);
    RangeFileServer::Fault dropped;
    dropped.dropAfter = part;
    second.setFault(1, dropped);
    QTemporaryDir folder;

    DownloadRun run(first.url("/Tolva.zip").toString(), folder.path());
    run.worker().setMirrors({ first.url("/Tolva.zip").toString(), second.url("/Tolva.zip").toString() });
    QVERIFY(run.finishWithin(20000));
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::ConnectionClosed);
    const std::optional<ResumeRecord> record = ResumeRecord::fromJson(readFile(folder.filePath("Tolva.zip.resume")));
    QVERIFY(record);
    QCOMPARE(record->url, second.url("/Tolva.zip").toString(QUrl::FullyEncoded));

    const qint64 kept = QFileInfo(folder.filePath("Tolva.zip.part")).size();
    QVERIFY(kept > 0 && kept <= part);
    const int firstRequests = first.requests().size();
    QVERIFY(run.finishWithin(20000));
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder.filePath("Tolva.zip")), package);
    QCOMPARE(first.requests().size(), firstRequests);
    QCOMPARE(second.requests().size(), 2);
    QCOMPARE(second.requests().last().range, "bytes=" + QByteArray::number(kept) + '-');
    QVERIFY(!second.requests().last().ifRange.isEmpty());
    QCOMPARE(second.fileBytesSent(), part + package.size() - kept);
}

QTEST_GUILESS_MAIN(tst_MirrorDownload)
#include "tst_mirrordownload.moc"
