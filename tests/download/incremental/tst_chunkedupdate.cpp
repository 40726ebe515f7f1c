#include "gamefolder.h"
#include "minisigntool.h"
#include "publishfolder.h"
#include "releaseserver.h"
#include "testfiles.h"
#include "workerthread.h"

#include "chunking/chunkindex.h"
#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "install/zipextract.h"
#include "log/supportlog.h"
#include "package/packagelayout.h"
#include "publish/keylistpublisher.h"
#include "verify/keylistversion.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Updates between two releases of a game-like installation published by the publishing tool
// and served by nginx (see ReleaseServer): with the package's chunk index only the changed chunks of the large
// entries travel; with anything wrong about the index the update goes on entry by entry (and,
// as that fetches too much here, downloads the whole package instead).
namespace {

// Maps each file's path relative to root to the SHA-256 of its content, so that two trees in
// different places compare equal when names and bytes agree. Hidden files count; empty folders and
// permissions do not.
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

enum class Index { Published, Missing, ForAnotherPackage, ForAnotherPackageOfTheSameSize, Damaged, TooLarge,
                   SignatureOfAnotherFile, SignatureMissing, Trickles };
// FetchedOnly: the previous package's index lies where a fetch leaves it before it is proven.
enum class PreviousIndex { Kept, Missing, OfAnotherPackage, FetchedOnly };
// A byte of the previous package flipped on disk since it was installed: none, in a chunk of a
// stored entry that the update changes (its other chunks are worth copying), or in the data of
// an entry the update does not change.
enum class Damage { None, InAChangedEntrysChunk, InAnUnchangedEntry };
enum class Outcome {
    Chunked,       // the changed chunks fetched, the others copied
    WholeInstead,  // the index refused: entry by entry, which fetches too much here
    Refused,       // assembled, then refused by its check: the whole download follows
};

std::optional<PackageLayout> layoutOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return PackageLayout::readFile(file, nullptr);
}

// Where in the previous package the byte to flip lies: in the middle of a chunk of a changed
// stored entry that the new package has too, or of the data of an entry both packages have
// alike; -1 where there is none.
qint64 damagedOffset(Damage damage, const QString &from, const QString &to)
{
    const std::optional<ChunkIndex> before = ChunkIndex::readFile(from + "/Tolva.zip.index");
    const std::optional<ChunkIndex> after = ChunkIndex::readFile(to + "/Tolva.zip.index");
    const std::optional<PackageLayout> previous = layoutOfFile(from + "/Tolva.zip");
    const std::optional<PackageLayout> next = layoutOfFile(to + "/Tolva.zip");
    if (!before || !after || !previous || !next)
        return -1;
    if (damage == Damage::InAChangedEntrysChunk) {
        for (const IndexedEntry &entry : after->entries) {
            const IndexedEntry *old = before->entry(entry.name);
            if (entry.method != IndexedEntry::Stored || !old || old->crc32 == entry.crc32)
                continue;
            const IndexedChunk &middle = entry.chunks.at(entry.chunks.size() / 2);
            for (const IndexedChunk &chunk : old->chunks) {
                if (chunk.hash == middle.hash)
                    return chunk.offset + chunk.length / 2;
            }
        }
        return -1;
    }
    for (const PackageEntry &entry : previous->entries()) {
        for (const PackageEntry &same : next->entries()) {
            if (same.directory.name == entry.directory.name && entry.directory.compressedSize > 100
                    && same.directory.recordWithoutOffset() == entry.directory.recordWithoutOffset())
                return entry.directory.localHeaderOffset + entry.localHeader.size() + entry.directory.compressedSize / 2;
        }
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Index)
Q_DECLARE_METATYPE(PreviousIndex)
Q_DECLARE_METATYPE(Damage)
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
    // Holds the game trees, the published folders and the key files, and deletes them with the
    // test object, so the paths below stay valid for every row.
    QTemporaryDir scratch;
    QString first;
    QString second;
    // These stay empty without minisign; the tests check key before they use them.
    QString firstSigned;
    QString secondSigned;
    // The unpacked files of the second release, against which an installation of the updated
    // package is compared.
    QString gameNext;
    // Set together with otherKey and rootKey or not at all, as initTestCase fails when one of them
    // cannot be made. Testing key alone therefore tells whether all three and the signed releases
    // are there.
    std::optional<MinisignTool::KeyPair> key;
    std::optional<MinisignTool::KeyPair> otherKey;
    std::optional<MinisignTool::KeyPair> rootKey;
};

void tst_ChunkedUpdate::initTestCase()
{
    if (!ReleaseServer::available())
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
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("why"); // of the fall-back

    const QString tooLittle = QStringLiteral("too little");
    const Damage none = Damage::None;
    QTest::newRow("index and the previous one") << Index::Published << PreviousIndex::Kept << false << none << Outcome::Chunked << QString();
    QTest::newRow("no previous index: stored chunks only") << Index::Published << PreviousIndex::Missing << false << none << Outcome::Chunked << QString();
    QTest::newRow("previous index of another package") << Index::Published << PreviousIndex::OfAnotherPackage << false << none << Outcome::Chunked << QString();
    QTest::newRow("previous index fetched but never kept: not used") << Index::Published << PreviousIndex::FetchedOnly << false << none << Outcome::Chunked << QString();
    QTest::newRow("no index") << Index::Missing << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    QTest::newRow("index for another package") << Index::ForAnotherPackage << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    // Nothing but the hash of the directory tells this index from the package's own.
    QTest::newRow("index for another package of the same size") << Index::ForAnotherPackageOfTheSameSize << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    QTest::newRow("damaged index") << Index::Damaged << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    QTest::newRow("index too large") << Index::TooLarge << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    // A byte now and then, never a stall: the index is left out once its deadline has passed.
    QTest::newRow("index trickling in") << Index::Trickles << PreviousIndex::Kept << false << none << Outcome::WholeInstead << tooLittle;
    QTest::newRow("signed index") << Index::Published << PreviousIndex::Kept << true << none << Outcome::Chunked << QString();
    QTest::newRow("index signature of another file") << Index::SignatureOfAnotherFile << PreviousIndex::Kept << true << none << Outcome::WholeInstead << tooLittle;
    QTest::newRow("index without signature") << Index::SignatureMissing << PreviousIndex::Kept << true << none << Outcome::WholeInstead << tooLittle;
    // The previous package damaged on disk since its installation. Its index names the chunk as
    // it was: copied, it fails the changed entry's check.
    QTest::newRow("previous package damaged in a chunk its index names")
            << Index::Published << PreviousIndex::Kept << false << Damage::InAChangedEntrysChunk << Outcome::Refused
            << QStringLiteral("assembled package fails its check");
    // Without its index the chunks are cut from the bytes on disk: the damaged one matches no
    // chunk of the new package and is fetched.
    QTest::newRow("previous package damaged in a chunk, no previous index")
            << Index::Published << PreviousIndex::Missing << false << Damage::InAChangedEntrysChunk << Outcome::Chunked
            << QString();
    QTest::newRow("previous package damaged in an unchanged entry")
            << Index::Published << PreviousIndex::Kept << false << Damage::InAnUnchangedEntry << Outcome::Refused
            << QStringLiteral("copied entries fail their check");
    QTest::newRow("signed index, previous package damaged in a chunk its index names")
            << Index::Published << PreviousIndex::Kept << true << Damage::InAChangedEntrysChunk << Outcome::Refused
            << QStringLiteral("assembled package fails its check");
}

void tst_ChunkedUpdate::updates()
{
    QFETCH(Index, index);
    QFETCH(PreviousIndex, previousIndex);
    QFETCH(bool, withKey);
    QFETCH(Damage, damage);
    QFETCH(Outcome, outcome);
    QFETCH(QString, why);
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
    case Index::ForAnotherPackageOfTheSameSize: {
        // The package's own chunks, but the directory of another package: the index cannot
        // say where this package's chunks lie.
        std::optional<ChunkIndex> other = ChunkIndex::readFile(servedIndex);
        QVERIFY(other);
        other->directoryHash = ChunkIndex::hash(QByteArrayLiteral("the directory of another build"));
        QVERIFY(writeFile(servedIndex, other->serialize()));
        break;
    }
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
    case Index::Trickles:
        break;
    }

    QTemporaryDir downloads;
    const QString package = downloads.filePath("Tolva.zip");
    QByteArray previousBytes = readFile(from + "/Tolva.zip");
    if (damage != Damage::None) {
        const qint64 at = damagedOffset(damage, from, to);
        QVERIFY(at > 0);
        previousBytes[int(at)] = char(previousBytes[int(at)] ^ 0x20);
    }
    QVERIFY(writeFile(package, previousBytes));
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

    ReleaseServer server;
    if (index == Index::Trickles)
        server.setTrickledPath(QStringLiteral("/Tolva.zip.index"));
    QVERIFY2(server.start(served.path()), qPrintable(server.errorString()));
    IncrementalDownload worker(server.url("/Tolva.zip"), downloads.path());
    if (withKey)
        worker.setPublicKey(key->publicKeyLine);
    if (index == Index::Trickles)
        worker.setSmallFileDeadline(800);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QVERIFY(runToEnd(worker, 60000));

    const QByteArray next = readFile(to + "/Tolva.zip");
    const qint64 logged = server.bodyBytesSent();

    if (outcome != Outcome::Chunked) {
        QVERIFY2(fellBack.size() == 1, "the update falls back to the whole download");
        QVERIFY2(worker.fallBackReason().contains(why), qPrintable(worker.fallBackReason()));
        QVERIFY(readFile(package) == previousBytes);
        QVERIFY(!QFileInfo::exists(package + ".part"));
        QVERIFY2(!QFileInfo::exists(package + ".index.part"), "an index that was not proven is not left behind");
        if (outcome == Outcome::WholeInstead) {
            // Only the end of the package and its headers were read; an index too large is
            // refused by its announced size, before it is read.
            QVERIFY2(worker.bytesFetched() < 512 * 1024, qPrintable(QString::number(worker.bytesFetched())));
            return;
        }
        // The whole download brings the package, exactly.
        Download download(server.url("/Tolva.zip"), downloads.path());
        QVERIFY(runToEnd(download, 60000));
        QVERIFY(readFile(package) == next);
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

    // What travelled, as the server counted it (multipart boundaries included) and as the update did.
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
    QTest::addColumn<qint64>("buildFloor");       // the lowest key list version the build takes
    if (!key)
        QSKIP("minisign is not installed");

    const QStringList vendor = { "vendor" };
    const QStringList other = { "other" };
    const qint64 none = -1;
    QTest::newRow("a release key of the list signed the index") << "root" << vendor << QStringList() << none << Outcome::Chunked << qint64(0);
    QTest::newRow("one of several release keys") << "root" << other + vendor << QStringList() << qint64(2) << Outcome::Chunked << qint64(0);
    QTest::newRow("the list revokes the index's key") << "root" << other << vendor << none << Outcome::WholeInstead << qint64(0);
    QTest::newRow("the list names other keys only") << "root" << other << QStringList() << none << Outcome::WholeInstead << qint64(0);
    QTest::newRow("the list is older than one accepted") << "root" << vendor << QStringList() << qint64(3) << Outcome::WholeInstead << qint64(0);
    QTest::newRow("the list is not signed by a root key") << "other" << vendor << QStringList() << none << Outcome::WholeInstead << qint64(0);
    QTest::newRow("no key list on the server") << QString() << vendor << QStringList() << none << Outcome::WholeInstead << qint64(0);
    // The list beside the package is version 2.
    QTest::newRow("a fresh installation, the list older than the build's floor")
            << "root" << vendor << QStringList() << none << Outcome::WholeInstead << qint64(3);
    QTest::newRow("a fresh installation, the list of the build's floor")
            << "root" << vendor << QStringList() << none << Outcome::Chunked << qint64(2);
    // Whatever version it held, it is not known: refused, never taken for none.
    QTest::newRow("the recorded version unreadable") << "root" << vendor << QStringList() << qint64(-2)
                                                      << Outcome::WholeInstead << qint64(0);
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
    QFETCH(qint64, buildFloor);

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
    else if (seenVersion == -2)
        QVERIFY(writeFile(seen.filePath(), "2 or so\n"));

    ReleaseServer server;
    QVERIFY2(server.start(served.path()), qPrintable(server.errorString()));
    IncrementalDownload worker(server.url("/Tolva.zip"), downloads.path());
    worker.setRootKeys({ rootKey->publicKeyLine }, installation, buildFloor);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QSignalSpy fellBack(&worker, &IncrementalDownload::signalFallBack);
    QTemporaryDir logFolder;
    {
        SupportLog supportLog(logFolder.path());
        QVERIFY(runToEnd(worker));
    }
    // Support sees each request for the index and what proves it, and why an index was not used.
    const QString supportLines = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    QStringList proving{ "/Tolva.zip.index", "/Tolva.zip.index.minisig" };
    if (!listSigner.isEmpty())
        proving += QStringList{ "/Tolva.keys", "/Tolva.keys.minisig" };
    for (const QString &path : proving)
        QVERIFY2(supportLines.contains(QStringLiteral("GET ") + server.url(path) + QStringLiteral(" answered 200 with ")),
                 qPrintable(path + QStringLiteral(" missing in:\n") + supportLines));
    QCOMPARE(supportLines.contains(QLatin1String("the chunk index is not used: ")), outcome == Outcome::WholeInstead);

    QCOMPARE(seen.read().value.value_or(-1), qMax<qint64>(-1, seenVersion));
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
