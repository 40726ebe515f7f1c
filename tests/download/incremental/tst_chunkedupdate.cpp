#include "gamefolder.h"
#include "minisigntool.h"
#include "nginxserver.h"
#include "publishfolder.h"
#include "testfiles.h"
#include "workerthread.h"

#include "chunking/chunkindex.h"
#include "download/incremental/incrementaldownload.h"
#include "install/zipextract.h"
#include "publish/keylistpublisher.h"
#include "verify/keylistversion.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Updates between two releases of a game-like installation published by the publishing tool
// and served by nginx: with the package's chunk index only the changed chunks of the large
// entries travel; with anything wrong about the index the update goes on entry by entry (and,
// as that fetches too much here, downloads the whole package instead).
namespace {

QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
    }
    return files;
}

enum class Index { Published, Missing, ForAnotherPackage, Damaged, TooLarge, SignatureOfAnotherFile, SignatureMissing };
// FetchedOnly: the previous package's index lies where a fetch leaves it before it is proven.
enum class PreviousIndex { Kept, Missing, OfAnotherPackage, FetchedOnly };
enum class Outcome { Chunked, WholeInstead };

} // namespace

Q_DECLARE_METATYPE(Index)
Q_DECLARE_METATYPE(PreviousIndex)
Q_DECLARE_METATYPE(Outcome)

class tst_ChunkedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updates_data();
    void updates();
    void indexProvenByTheKeyList_data();
    void indexProvenByTheKeyList();

private:
    QTemporaryDir scratch;
    QString first;
    QString second;
    QString firstSigned;
    QString secondSigned;
    QString gameNext;
    std::optional<MinisignTool::KeyPair> key;
    std::optional<MinisignTool::KeyPair> otherKey;
    std::optional<MinisignTool::KeyPair> rootKey;
};

void tst_ChunkedUpdate::initTestCase()
{
    if (NginxServer::program().isEmpty())
        QSKIP("nginx is not installed");
    QVERIFY(scratch.isValid());
    GameFolder::Shape shape;
    shape.assetSize = 8 * 1024 * 1024;
    shape.editsPerAsset = 4;
    shape.smallFiles = 50;
    const QString game = scratch.filePath("game");
    gameNext = scratch.filePath("game-next");
    QVERIFY(GameFolder::writeFirstVersion(game, shape));
    QVERIFY(copyFolder(game, gameNext));
    QVERIFY(GameFolder::makeNextVersion(gameNext, shape));
    first = scratch.filePath("v1");
    second = scratch.filePath("v2");
    QVERIFY(publishFolder(game, first));
    QVERIFY(publishFolder(gameNext, second));
    if (MinisignTool::available()) {
        key = MinisignTool::generateKeyPair(scratch.path(), "vendor");
        QVERIFY2(key, qPrintable(MinisignTool::lastError()));
        firstSigned = scratch.filePath("v1-signed");
        secondSigned = scratch.filePath("v2-signed");
        QVERIFY(publishFolder(game, firstSigned, key->secretKeyFile));
        QVERIFY(publishFolder(gameNext, secondSigned, key->secretKeyFile));
        otherKey = MinisignTool::generateKeyPair(scratch.path(), "other");
        rootKey = MinisignTool::generateKeyPair(scratch.path(), "root");
        QVERIFY2(otherKey && rootKey, qPrintable(MinisignTool::lastError()));
    }
}

void tst_ChunkedUpdate::updates_data()
{
    QTest::addColumn<Index>("index");
    QTest::addColumn<PreviousIndex>("previousIndex");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("index and the previous one") << Index::Published << PreviousIndex::Kept << false << Outcome::Chunked;
    QTest::newRow("no previous index: stored chunks only") << Index::Published << PreviousIndex::Missing << false << Outcome::Chunked;
    QTest::newRow("previous index of another package") << Index::Published << PreviousIndex::OfAnotherPackage << false << Outcome::Chunked;
    QTest::newRow("previous index fetched but never kept: not used") << Index::Published << PreviousIndex::FetchedOnly << false << Outcome::Chunked;
    QTest::newRow("no index") << Index::Missing << PreviousIndex::Kept << false << Outcome::WholeInstead;
    QTest::newRow("index for another package") << Index::ForAnotherPackage << PreviousIndex::Kept << false << Outcome::WholeInstead;
    QTest::newRow("damaged index") << Index::Damaged << PreviousIndex::Kept << false << Outcome::WholeInstead;
    QTest::newRow("index too large") << Index::TooLarge << PreviousIndex::Kept << false << Outcome::WholeInstead;
    QTest::newRow("signed index") << Index::Published << PreviousIndex::Kept << true << Outcome::Chunked;
    QTest::newRow("index signature of another file") << Index::SignatureOfAnotherFile << PreviousIndex::Kept << true << Outcome::WholeInstead;
    QTest::newRow("index without signature") << Index::SignatureMissing << PreviousIndex::Kept << true << Outcome::WholeInstead;
}

void tst_ChunkedUpdate::updates()
{
    QFETCH(Index, index);
    QFETCH(PreviousIndex, previousIndex);
    QFETCH(bool, withKey);
    QFETCH(Outcome, outcome);
    if (withKey && !key)
        QSKIP("minisign is not installed");

    const QString from = withKey ? firstSigned : first;
    const QString to = withKey ? secondSigned : second;
    QTemporaryDir served;
    QVERIFY(copyFolder(to, served.path()));
    const QString servedIndex = served.filePath("Tolva.zip.index");
    switch (index) {
    case Index::Published:
        break;
    case Index::Missing:
        QVERIFY(QFile::remove(servedIndex));
        break;
    case Index::ForAnotherPackage:
        QVERIFY(writeFile(servedIndex, readFile(from + "/Tolva.zip.index")));
        break;
    case Index::Damaged: {
        QByteArray bytes = readFile(servedIndex);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
        QVERIFY(writeFile(servedIndex, bytes));
        break;
    }
    case Index::TooLarge: {
        QFile file(servedIndex);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(ChunkIndex::MaximumFileSize + 1));
        break;
    }
    case Index::SignatureOfAnotherFile:
        QVERIFY(writeFile(servedIndex + ".minisig", readFile(to + "/Tolva.zip.minisig")));
        break;
    case Index::SignatureMissing:
        QVERIFY(QFile::remove(servedIndex + ".minisig"));
        break;
    }

    QTemporaryDir downloads;
    const QString package = downloads.filePath("Tolva.zip");
    QVERIFY(QFile::copy(from + "/Tolva.zip", package));
    switch (previousIndex) {
    case PreviousIndex::Kept:
        QVERIFY(QFile::copy(from + "/Tolva.zip.index", package + ".index"));
        break;
    case PreviousIndex::Missing:
        break;
    case PreviousIndex::OfAnotherPackage:
        QVERIFY(QFile::copy(to + "/Tolva.zip.index", package + ".index"));
        break;
    case PreviousIndex::FetchedOnly:
        QVERIFY(QFile::copy(from + "/Tolva.zip.index", package + ".index.part"));
        break;
    }

    NginxServer nginx;
    QVERIFY2(nginx.start(served.path()), qPrintable(nginx.errorString()));
    IncrementalDownload worker(nginx.url("/Tolva.zip"), downloads.path());
    if (withKey)
        worker.setPublicKey(key->publicKeyLine);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker, 60000));

    const QByteArray next = readFile(to + "/Tolva.zip");
    qint64 logged = 0;
    for (const QString &line : nginx.accessLog())
        logged += line.section(' ', 1, 1).toLongLong();

    if (outcome == Outcome::WholeInstead) {
        QVERIFY2(fellBack.size() == 1, "the update goes on entry by entry, which fetches too much here");
        QVERIFY2(worker.fallBackReason().contains("too little"), qPrintable(worker.fallBackReason()));
        QVERIFY(readFile(package) == readFile(from + "/Tolva.zip"));
        QVERIFY2(!QFileInfo::exists(package + ".index.part"), "an index that was not proven is not left behind");
        // Only the end of the package and its headers were read; an index too large is refused
        // by its announced size, before it is read.
        QVERIFY2(worker.bytesFetched() < 512 * 1024, qPrintable(QString::number(worker.bytesFetched())));
        return;
    }

    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    QVERIFY(readFile(package) == next);
    QVERIFY2(readFile(package + ".index") == readFile(to + "/Tolva.zip.index"), "the index is kept beside the package");
    QVERIFY(!QFileInfo::exists(package + ".index.part"));
    const QString installed = downloads.filePath("installed");
    QVERIFY(QDir().mkpath(installed));
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(package).constData(), QFile::encodeName(installed).constData(), nullptr, nullptr), 0);
    QCOMPARE(tree(installed), tree(gameNext));

    // What travelled, as nginx counted it (multipart boundaries included) and as the update did.
    QVERIFY(worker.bytesFetched() <= logged);
    QVERIFY2(logged < worker.bytesFetched() + 64 * 1024, qPrintable(QStringLiteral("%1 %2").arg(logged).arg(worker.bytesFetched())));
    const double share = double(worker.bytesFetched()) / double(next.size());
    if (previousIndex == PreviousIndex::Kept)
        QVERIFY2(share < 0.12, qPrintable(QString::number(share)));
    else // the deflated asset travels whole
        QVERIFY2(share > 0.15 && share < 0.5, qPrintable(QString::number(share)));
    qInfo("fetched %lld of %d bytes (%.1f %%) in %d requests", worker.bytesFetched(), next.size(), 100 * share,
          worker.requestCount());
}

void tst_ChunkedUpdate::indexProvenByTheKeyList_data()
{
    QTest::addColumn<QString>("listSigner");     // "root", "other", or empty: no key list
    QTest::addColumn<QStringList>("releaseKeys"); // "vendor" (who signed the index) or "other"
    QTest::addColumn<QStringList>("revokedKeys");
    QTest::addColumn<qint64>("seenVersion");      // -1: no key list accepted before
    QTest::addColumn<Outcome>("outcome");
    if (!key)
        QSKIP("minisign is not installed");

    const QStringList vendor = { "vendor" };
    const QStringList other = { "other" };
    const qint64 none = -1;
    QTest::newRow("a release key of the list signed the index") << "root" << vendor << QStringList() << none << Outcome::Chunked;
    QTest::newRow("one of several release keys") << "root" << other + vendor << QStringList() << qint64(2) << Outcome::Chunked;
    QTest::newRow("the list revokes the index's key") << "root" << other << vendor << none << Outcome::WholeInstead;
    QTest::newRow("the list names other keys only") << "root" << other << QStringList() << none << Outcome::WholeInstead;
    QTest::newRow("the list is older than one accepted") << "root" << vendor << QStringList() << qint64(3) << Outcome::WholeInstead;
    QTest::newRow("the list is not signed by a root key") << "other" << vendor << QStringList() << none << Outcome::WholeInstead;
    QTest::newRow("no key list on the server") << QString() << vendor << QStringList() << none << Outcome::WholeInstead;
}

// A build with root keys takes the chunk index signed by any release key of the key list beside
// the package, proven as the package's signature will be; anything else leaves the update
// without the index. The index's check records nothing: the package's own check does.
void tst_ChunkedUpdate::indexProvenByTheKeyList()
{
    QFETCH(QString, listSigner);
    QFETCH(QStringList, releaseKeys);
    QFETCH(QStringList, revokedKeys);
    QFETCH(qint64, seenVersion);
    QFETCH(Outcome, outcome);

    QTemporaryDir served;
    QVERIFY(copyFolder(secondSigned, served.path()));
    const auto publicKeyOf = [this](const QString &name) { return name == "vendor" ? key->publicKeyFile : otherKey->publicKeyFile; };
    if (!listSigner.isEmpty()) {
        KeyListPublisher::Options options;
        options.outFolder = served.path();
        options.rootKeyFile = listSigner == "root" ? rootKey->secretKeyFile : otherKey->secretKeyFile;
        options.version = 2;
        for (const QString &name : releaseKeys)
            options.releaseKeys += publicKeyOf(name);
        for (const QString &name : revokedKeys)
            options.revokedKeys += publicKeyOf(name);
        KeyListPublisher list(options);
        QVERIFY2(list.run() == KeyListPublisher::Status::Published, qPrintable(list.errorString()));
    }

    QTemporaryDir downloads;
    const QString package = downloads.filePath("Tolva.zip");
    QVERIFY(QFile::copy(firstSigned + "/Tolva.zip", package));
    QVERIFY(QFile::copy(firstSigned + "/Tolva.zip.index", package + ".index"));
    const QString installation = downloads.filePath("installation");
    QVERIFY(QDir().mkpath(installation));
    const KeyListVersion seen(installation);
    if (seenVersion >= 0)
        QVERIFY(seen.write(seenVersion));

    NginxServer nginx;
    QVERIFY2(nginx.start(served.path()), qPrintable(nginx.errorString()));
    IncrementalDownload worker(nginx.url("/Tolva.zip"), downloads.path());
    worker.setRootKeys({ rootKey->publicKeyLine }, installation);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker));

    QCOMPARE(seen.read().value.value_or(-1), seenVersion);
    if (outcome == Outcome::WholeInstead) {
        QVERIFY2(fellBack.size() == 1, "the update goes on entry by entry, which fetches too much here");
        QVERIFY2(worker.fallBackReason().contains("too little"), qPrintable(worker.fallBackReason()));
        QVERIFY(readFile(package) == readFile(firstSigned + "/Tolva.zip"));
        return;
    }
    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason()));
    const QByteArray next = readFile(secondSigned + "/Tolva.zip");
    QVERIFY(readFile(package) == next);
    QVERIFY(readFile(package + ".index") == readFile(secondSigned + "/Tolva.zip.index"));
    const double share = double(worker.bytesFetched()) / double(next.size());
    QVERIFY2(share < 0.12, qPrintable(QString::number(share)));
}

QTEST_GUILESS_MAIN(tst_ChunkedUpdate)
#include "tst_chunkedupdate.moc"
