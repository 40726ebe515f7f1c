#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "download/incremental/packagelayout.h"
#include "messagecapture.h"
#include "packagefixture.h"
#include "rangefileserver.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace PackageFixture;

namespace {

enum class Outcome { Incremental, FallBack, Failed };

// What a row does to the server besides serving the new package.
enum class Server { Normal, NoRanges, FirstRangeOnly, LastModifiedOnly, WeakETagOnly, NoValidator,
                    ReplacedAfterTail, ReplacedAfterHeaders, Fails503, DropsConnection };

// What a row does to the previous package before the update.
enum class Previous { AsIs, Missing, Truncated, NotAZip, DamagedData };

const QString PackagePath = QStringLiteral("/Tolva.zip");
// The first request asks for this much of the end.
const qint64 TailRequest = 128 * 1024;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

PackageLayout layoutOf(const QByteArray &archive)
{
    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly);
    return *PackageLayout::readFile(buffer, nullptr);
}

// Runs a worker thread to its end while this thread's event loop keeps the server going.
bool runToEnd(QThread &worker, int milliseconds = 30000)
{
    worker.start();
    QDeadlineTimer deadline(milliseconds);
    while (!worker.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return worker.wait(deadline);
}

// The bytes an incremental update must fetch: the end of the package (at least the tail
// request, always the whole directory), the local header of every entry that is compared
// and the whole span of every entry that is not reused; each byte once.
qint64 expectedTransfer(const QByteArray &previous, const QByteArray &next, const QStringList &fetched,
                        const QStringList &headerDiffers)
{
    const PackageLayout old = layoutOf(previous);
    const PackageLayout fresh = layoutOf(next);
    ByteRanges bytes{ { qMin(fresh.tail().begin, qMax<qint64>(0, fresh.archiveSize() - TailRequest)),
                        fresh.archiveSize() } };
    for (const PackageEntry &entry : fresh.entries()) {
        const QString name = QString::fromUtf8(entry.directory.name);
        if (fetched.contains(name))
            bytes.add(entry.span());
        if (!fetched.contains(name) || headerDiffers.contains(name)) {
            for (const PackageEntry &before : old.entries()) {
                if (before.directory.name == entry.directory.name)
                    bytes.add({ entry.span().begin, entry.span().begin + before.localHeader.size() });
            }
        }
    }
    return bytes.totalLength();
}

} // namespace

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(Previous)

class tst_IncrementalDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updates_data();
    void updates();

private:
    PackageFiles files = mixedFiles(24, 7);
};

void tst_IncrementalDownload::initTestCase()
{
    qRegisterMetaType<DownloadError>();
    QVERIFY2(!makePackage(files.mid(0, 1)).isEmpty(), "Info-ZIP's zip is needed");
}

void tst_IncrementalDownload::updates_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<Previous>("previousState");
    QTest::addColumn<Server>("server");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QStringList>("fetched");      // entries expected to travel whole
    QTest::addColumn<QStringList>("headerDiffers"); // of those, the ones compared by header first
    QTest::addColumn<QString>("why");              // part of the reason for falling back

    const QByteArray v1 = makePackage(files);
    const QString middle = files[11].name;
    const QByteArray changedMiddle = makePackage(withReplaced(files, middle, text(200000, 99)));
    auto row = [](const char *name) { return &QTest::newRow(name); };

    *row("nothing changed") << v1 << v1 << Previous::AsIs << Server::Normal << Outcome::Incremental
                            << QStringList{} << QStringList{} << QString();
    *row("one entry changed in the middle") << v1 << changedMiddle << Previous::AsIs << Server::Normal
                                           << Outcome::Incremental << QStringList{ middle } << QStringList{} << QString();

    PackageFiles added = files;
    added.insert(5, { "new/first.bin", randomBytes(40000, 501), {} });
    added.append({ "new/second.txt", text(90000, 502), {} });
    *row("entries added") << v1 << makePackage(added) << Previous::AsIs << Server::Normal << Outcome::Incremental
                          << QStringList{ "new/first.bin", "new/second.txt" } << QStringList{} << QString();
    *row("entries removed") << v1 << makePackage(without(without(files, files[0].name), files[17].name))
                            << Previous::AsIs << Server::Normal << Outcome::Incremental << QStringList{}
                            << QStringList{} << QString();
    PackageFiles renamed = files;
    renamed[8].name = QStringLiteral("data/renamed.bin");
    *row("entry renamed") << v1 << makePackage(renamed) << Previous::AsIs << Server::Normal
                          << Outcome::Incremental << QStringList{ "data/renamed.bin" } << QStringList{} << QString();
    PackageFiles reordered = files;
    std::reverse(reordered.begin(), reordered.end());
    *row("entries reordered") << v1 << makePackage(reordered) << Previous::AsIs << Server::Normal
                              << Outcome::Incremental << QStringList{} << QStringList{} << QString();
    const QString sized = files[6].name;
    *row("one entry changed in size") << v1 << makePackage(withReplaced(files, sized, files[6].content + "more"))
                                      << Previous::AsIs << Server::Normal << Outcome::Incremental
                                      << QStringList{ sized } << QStringList{} << QString();
    // zip -n: store files with these endings instead of compressing them.
    *row("another compression method, same content")
            << v1 << makePackage(files, { "-X", "-n", "file1.txt" }) << Previous::AsIs << Server::Normal
            << Outcome::Incremental << QStringList{ files[1].name } << QStringList{} << QString();

    const QByteArray zip64v1 = makePackage(files, { "-X", "-fz" });
    const QByteArray zip64v2 = makePackage(withReplaced(files, middle, text(200000, 99)), { "-X", "-fz" });
    *row("zip64, one entry changed") << zip64v1 << zip64v2 << Previous::AsIs << Server::Normal
                                     << Outcome::Incremental << QStringList{ middle } << QStringList{} << QString();
    const QByteArray streamedV1 = makePackage(files, { "-X" }, true);
    const QByteArray streamedV2 = makePackage(withReplaced(files, middle, text(200000, 99)), { "-X" }, true);
    *row("data descriptors, one entry changed") << streamedV1 << streamedV2 << Previous::AsIs << Server::Normal
                                                << Outcome::Incremental << QStringList{ middle } << QStringList{} << QString();

    // Local headers with access times (zip without -X): the directory leaves them out.
    const QDateTime future = QDateTime::currentDateTime().addDays(2);
    PackageFiles timed = files;
    for (PackageFile &file : timed)
        file.accessTime = future;
    PackageFiles touched = timed;
    touched[3].accessTime = future.addSecs(3600);
    *row("only a local header differs") << makePackage(timed, {}) << makePackage(touched, {}) << Previous::AsIs
                                        << Server::Normal << Outcome::Incremental
                                        << QStringList{ files[3].name } << QStringList{ files[3].name } << QString();

    *row("server serves only the first of several ranges") << v1 << changedMiddle << Previous::AsIs
                                                           << Server::FirstRangeOnly << Outcome::Incremental
                                                           << QStringList{ middle } << QStringList{} << QString();
    *row("Last-Modified as the validator") << v1 << changedMiddle << Previous::AsIs << Server::LastModifiedOnly
                                           << Outcome::Incremental << QStringList{ middle } << QStringList{} << QString();

    // Everything else ends in a whole download, with the same result.
    *row("no Range support") << v1 << changedMiddle << Previous::AsIs << Server::NoRanges << Outcome::FallBack
                             << QStringList{} << QStringList{} << QStringLiteral("whole file");
    *row("weak ETag, no Last-Modified") << v1 << changedMiddle << Previous::AsIs << Server::WeakETagOnly
                                        << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("no validator");
    *row("no validator") << v1 << changedMiddle << Previous::AsIs << Server::NoValidator << Outcome::FallBack
                         << QStringList{} << QStringList{} << QStringLiteral("no validator");
    *row("no previous package") << v1 << changedMiddle << Previous::Missing << Server::Normal
                                << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("no previous package");
    *row("previous package truncated") << v1 << changedMiddle << Previous::Truncated << Server::Normal
                                       << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("previous package unusable");
    *row("previous package not a ZIP") << v1 << changedMiddle << Previous::NotAZip << Server::Normal
                                       << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("previous package unusable");
    *row("previous package with damaged data") << v1 << changedMiddle << Previous::DamagedData << Server::Normal
                                               << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("previous package fails its check");
    *row("package replaced after the tail") << v1 << changedMiddle << Previous::AsIs
                                            << Server::ReplacedAfterTail << Outcome::FallBack << QStringList{}
                                            << QStringList{} << QStringLiteral("whole file");
    *row("package replaced after the headers") << v1 << changedMiddle << Previous::AsIs
                                               << Server::ReplacedAfterHeaders << Outcome::FallBack
                                               << QStringList{} << QStringList{} << QStringLiteral("whole file");
    *row("hardly anything in common") << makePackage(mixedFiles(10, 8)) << v1 << Previous::AsIs << Server::Normal
                                      << Outcome::FallBack << QStringList{} << QStringList{} << QStringLiteral("too little");

    // A network that breaks is worth another try later; the previous package stays.
    *row("server unavailable") << v1 << changedMiddle << Previous::AsIs << Server::Fails503 << Outcome::Failed
                               << QStringList{} << QStringList{} << QString();
    *row("connection dropped") << v1 << changedMiddle << Previous::AsIs << Server::DropsConnection
                               << Outcome::Failed << QStringList{} << QStringList{} << QString();
}

void tst_IncrementalDownload::updates()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QFETCH(Previous, previousState);
    QFETCH(Server, server);
    QFETCH(Outcome, outcome);
    QFETCH(QStringList, fetched);
    QFETCH(QStringList, headerDiffers);
    QFETCH(QString, why);
    QVERIFY(!previous.isEmpty() && !next.isEmpty());

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QByteArray previousBytes = previous;
    switch (previousState) {
    case Previous::AsIs:
    case Previous::Missing:
        break;
    case Previous::Truncated:
        previousBytes.chop(previousBytes.size() / 3);
        break;
    case Previous::NotAZip:
        previousBytes = "<html>This is not a package</html>";
        break;
    case Previous::DamagedData: {
        // A byte in the middle of an unchanged entry's data: its header and directory record
        // still match, only its CRC-32 can tell.
        const PackageEntry &entry = layoutOf(previous).entries().at(4);
        const int at = int(entry.directory.localHeaderOffset + entry.localHeader.size() + 100);
        previousBytes[at] = char(previousBytes[at] ^ 0x55);
        break;
    }
    }
    if (previousState != Previous::Missing)
        QVERIFY(writeFile(package, previousBytes));

    RangeFileServer http;
    QVERIFY(http.isListening());
    http.setFile(PackagePath, next);
    const QByteArray replacement = next + "a newer package";
    switch (server) {
    case Server::Normal:
        break;
    case Server::NoRanges:
        http.setRangeSupport(false);
        break;
    case Server::FirstRangeOnly:
        http.setMultipartSupport(false);
        break;
    case Server::LastModifiedOnly:
        http.setValidator(RangeFileServer::Validator::LastModified);
        break;
    case Server::WeakETagOnly:
        http.setValidator(RangeFileServer::Validator::WeakETag);
        break;
    case Server::NoValidator:
        http.setValidator(RangeFileServer::Validator::None);
        break;
    case Server::ReplacedAfterTail:
        http.replaceFileAfter(1, PackagePath, replacement);
        break;
    case Server::ReplacedAfterHeaders:
        http.replaceFileAfter(2, PackagePath, replacement);
        break;
    case Server::Fails503:
        http.setFault(2, { 503, -1 });
        break;
    case Server::DropsConnection:
        http.setFault(3, { 0, 5000 });
        break;
    }
    const bool replaced = server == Server::ReplacedAfterTail || server == Server::ReplacedAfterHeaders;

    MessageCapture capture;
    IncrementalDownload worker(http.url(PackagePath).toString(), folder.path());
    // Only the previous package's own check can see damage in data that is copied.
    worker.setVerifyCopiedEntries(previousState == Previous::DamagedData);
    QSignalSpy progress(&worker, &IncrementalDownload::signalProgress);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy failed(&worker, &IncrementalDownload::signalFailed);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker));
    QCOMPARE(finished.size() + failed.size() + fellBack.size(), 1);
    QVERIFY2(!QFile::exists(package + QStringLiteral(".part")), "nothing is left half done");

    switch (outcome) {
    case Outcome::Incremental: {
        QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
        QCOMPARE(readFile(package), next);
        QCOMPARE(capture.debugLines(), (QStringList{ "Finished", "Download finished." }));
        const qint64 expected = expectedTransfer(previous, next, fetched, headerDiffers);
        QCOMPARE(http.fileBytesSent(), expected);
        QCOMPARE(worker.bytesFetched(), expected);
        QVERIFY(worker.bytesCopied() + worker.bytesFetched() >= next.size());
        // Headers travel in a few requests of many ranges, not one request each.
        QVERIFY2(server == Server::FirstRangeOnly || http.requests().size() <= 4 + fetched.size(),
                 qPrintable(QString::number(http.requests().size())));
        // Progress counts what travels: it ends at exactly the bytes fetched.
        QVERIFY(!progress.isEmpty());
        qlonglong lastBytes = 0;
        double lastProgress = 0;
        for (const QList<QVariant> &report : qAsConst(progress)) {
            QVERIFY(report[0].toLongLong() >= lastBytes);
            QVERIFY(report[2].toDouble() >= lastProgress);
            QCOMPARE(report[1].toLongLong(), expected);
            lastBytes = report[0].toLongLong();
            lastProgress = report[2].toDouble();
        }
        QCOMPARE(lastBytes, expected);
        QCOMPARE(lastProgress, 100.0);
        break;
    }
    case Outcome::FallBack: {
        QVERIFY2(fellBack.size() == 1, "falls back to a whole download");
        QVERIFY2(worker.fallBackReason().contains(why), qPrintable(worker.fallBackReason()));
        QVERIFY(capture.debugLines().isEmpty());
        if (previousState != Previous::Missing)
            QCOMPARE(readFile(package), previousBytes);
        // The whole download then brings the package, exactly.
        Download download(http.url(PackagePath).toString(), folder.path());
        QVERIFY(runToEnd(download));
        QCOMPARE(readFile(package), replaced ? replacement : next);
        break;
    }
    case Outcome::Failed:
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().value<DownloadError>().isTransient());
        QCOMPARE(readFile(package), previousBytes);
        QVERIFY(capture.debugLines().isEmpty());
        break;
    }
}

QTEST_GUILESS_MAIN(tst_IncrementalDownload)
#include "tst_incrementaldownload.moc"
