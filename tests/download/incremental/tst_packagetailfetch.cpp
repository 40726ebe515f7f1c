#include "download/incremental/packagetailfetch.h"
#include "log/supportlog.h"
#include "package/zipdirectoryreader.h"
#include "packagefixture.h"
#include "rangefileserver.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace PackageFixture;

Q_DECLARE_METATYPE(RangeFileServer::Validator)

namespace {

// Files with long names, so that the directory outgrows the first request for the end.
PackageFiles manyFiles(int count)
{
    PackageFiles files;
    for (int i = 0; i < count; ++i) {
        files.append({ QStringLiteral("data/levels/a-rather-long-folder-name-for-a-level/asset-%1-of-the-level.dat").arg(i),
                       text(64, quint32(i)), {} });
    }
    return files;
}

// Where the archive's directory begins, as its end records say.
qint64 directoryOffsetOf(const QByteArray &archive)
{
    QString why;
    std::optional<ZipEnd> end = ZipDirectoryReader::findEnd(archive.right(ZipDirectoryReader::MaximumEndSize),
                                                             archive.size(), &why);
    if (end && end->isZip64()
        && !ZipDirectoryReader::readZip64Record(*end, archive.mid(int(end->zip64RecordOffset)), &why))
        return -1;
    return end ? end->tailOffset() : -1;
}

} // namespace

class tst_PackageTailFetch : public QObject
{
    Q_OBJECT

private slots:
    void readsTheWholeDirectory_data();
    void readsTheWholeDirectory();
    void unavailableWhereRangesCannotReadIt_data();
    void unavailableWhereRangesCannotReadIt();
};

void tst_PackageTailFetch::readsTheWholeDirectory_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<int>("requests");

    const PackageFiles small{ { QStringLiteral("readme.txt"), text(2000, 1), {} } };
    const PackageFiles large{ { QStringLiteral("data/noise.bin"), randomBytes(600 * 1024, 2), {} },
                              { QStringLiteral("readme.txt"), text(2000, 1), {} } };
    QTest::newRow("smaller than the first request") << makePackage(small) << 1;
    QTest::newRow("directory in the first request") << makePackage(large) << 1;
    // Some 240 KiB of directory: the part before the first request's bytes is asked for next.
    QTest::newRow("directory larger than the first request") << makePackage(manyFiles(2000)) << 2;
    // The Zip64 end record lies before the end records; zip places it after the directory.
    QTest::newRow("Zip64 end records") << makePackage(large, { "-X", "-fz" }) << 1;
}

// The bytes from where the directory begins to the end, exactly as they are in the package.
void tst_PackageTailFetch::readsTheWholeDirectory()
{
    QFETCH(QByteArray, package);
    QFETCH(int, requests);
    QVERIFY(!package.isEmpty());

    RangeFileServer server;
    QVERIFY(server.isListening());
    server.setFile(QStringLiteral("/Tolva.zip"), package);
    PackageTailFetch fetch(server.url(QStringLiteral("/Tolva.zip")));
    QSignalSpy fetched(&fetch, &PackageTailFetch::fetched);
    QSignalSpy unavailable(&fetch, &PackageTailFetch::unavailable);
    fetch.start();
    QTRY_COMPARE_WITH_TIMEOUT(fetched.count() + unavailable.count(), 1, 10000);
    QVERIFY2(unavailable.isEmpty(), qPrintable(unavailable.value(0).value(0).toString()));

    QCOMPARE(fetch.packageSize(), qint64(package.size()));
    const qint64 directory = directoryOffsetOf(package);
    QVERIFY(directory > 0);
    QVERIFY(fetch.tailOffset() <= directory);
    QVERIFY(fetch.tailOffset() <= qMax<qint64>(0, package.size() - 64 * 1024));
    QCOMPARE(fetch.tail(), package.mid(int(fetch.tailOffset())));
    QCOMPARE(server.requests().size(), requests);
}

void tst_PackageTailFetch::unavailableWhereRangesCannotReadIt_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("rangeSupport");
    QTest::addColumn<RangeFileServer::Validator>("validator");

    const QByteArray zip = makePackage({ { QStringLiteral("readme.txt"), text(2000, 1), {} } });
    QTest::newRow("no Range support") << zip << false << RangeFileServer::Validator::ETag;
    // Nothing could tell whether the download that follows is of the same file.
    QTest::newRow("no validator") << zip << true << RangeFileServer::Validator::None;
    QTest::newRow("no ZIP archive") << text(300 * 1024, 3) << true << RangeFileServer::Validator::ETag;
    QTest::newRow("end records that point outside the file")
            << QByteArray(zip).replace(zip.size() - 6, 4, QByteArray("\xff\xff\xff\x7f", 4)) << true
            << RangeFileServer::Validator::ETag;
}

void tst_PackageTailFetch::unavailableWhereRangesCannotReadIt()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, rangeSupport);
    QFETCH(RangeFileServer::Validator, validator);
    QVERIFY(!package.isEmpty());

    RangeFileServer server;
    QVERIFY(server.isListening());
    server.setFile(QStringLiteral("/Tolva.zip"), package);
    server.setRangeSupport(rangeSupport);
    server.setValidator(validator);
    QTemporaryDir logFolder;
    auto supportLog = std::make_unique<SupportLog>(logFolder.path());
    PackageTailFetch fetch(server.url(QStringLiteral("/Tolva.zip")));
    QSignalSpy fetched(&fetch, &PackageTailFetch::fetched);
    QSignalSpy unavailable(&fetch, &PackageTailFetch::unavailable);
    // The answer that shows it is ended at once, not after its own signal, while the server
    // goes on sending a body nobody reads.
    int stillRunning = -1;
    connect(&fetch, &PackageTailFetch::unavailable, this, [&fetch, &stillRunning] {
        const QList<QNetworkReply *> replies = fetch.findChildren<QNetworkReply *>();
        stillRunning = int(std::count_if(replies.cbegin(), replies.cend(),
                                         [](const QNetworkReply *reply) { return reply->isRunning(); }));
    });
    fetch.start();
    QTRY_COMPARE_WITH_TIMEOUT(unavailable.count(), 1, 10000);
    QCOMPARE(stillRunning, 0);
    supportLog.reset();
    QCOMPARE(fetched.count(), 0);
    QVERIFY(!unavailable.first().first().toString().isEmpty());
    // Never the whole package for its end.
    QVERIFY(server.fileBytesSent() <= 256 * 1024);
    // The answer that decided it, for support: a whole file for the read of the end is left
    // unread, and the installation waits for the download.
    const QString supportLines = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    if (!rangeSupport) {
        QVERIFY2(QRegularExpression(QStringLiteral("GET \\S+ bytes=-131072 answered 200 with %1 bytes: left unread")
                                            .arg(package.size()))
                         .match(supportLines).hasMatch(),
                 qPrintable(supportLines));
    }
}

QTEST_GUILESS_MAIN(tst_PackageTailFetch)
#include "tst_packagetailfetch.moc"
