#include "gamefolder.h"
#include "minisigntool.h"
#include "nginxserver.h"
#include "packagefixture.h"
#include "publishfolder.h"
#include "rangefileserver.h"
#include "workerthread.h"

#include "delta/deltaindex.h"
#include "download/incremental/incrementaldownload.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Updates between two releases whose programs are real builds of slightly different sources,
// published by the publishing tool with the deltas from the first: the programs are made from
// the previous ones and their deltas, each piece proven by its hash, and whatever does not
// match (a damaged delta, one made for another package, a description that lies, a deflation
// this zlib does not repeat) is fetched instead. The package is the server's, byte for byte,
// every time.
namespace {

enum class Host { Nginx, NginxOneRange, InProcess, FirstRangeOnly };
enum class Fault {
    None,
    DamagedDelta,          // a byte of the delta file flipped
    ConsistentlyDamaged,   // the same, with the description's hash of it made to match
    ForAnotherPackage,     // deltas from another release, passed off as from this one
    LyingDeltaHash,        // the description names another hash for a delta
    LyingPieceHash,        // ... and for the one piece of an entry the chunk index does not cut
    UnrepeatableDeflation, // ... and a zlib level the tool did not use
    DeltaFileMissing,
    AboveTheBound,         // the updater patches nothing this large
};
enum class Outcome { Patched, PiecesFetchedInstead, ByChunks };

// The programs of the installation, as (functions, blob bytes): a large deflated one, one
// stored for its incompressible data, a small one the chunk index does not cut, and one below
// the size deltas are made for.
struct Program
{
    const char *name;
    int functions;
    int blob;
};
const Program Programs[] = { { "TolvaServer1.exe", 4500, 0 }, { "TolvaServer2.exe", 300, 1536 * 1024 },
                             { "TolvaClient1.exe", 700, 0 }, { "TolvaClient2.exe", 10, 0 } };

// Writes the programs of a release (1 or 2; the source of another program for 3) into folder.
bool writePrograms(const QString &folder, int release)
{
    for (const Program &program : Programs) {
        const int functions = release == 3 ? program.functions + 37 : program.functions;
        const QByteArray blob = program.blob ? randomBytes(program.blob, 7) : QByteArray();
        const QByteArray built = PackageFixture::compileProgram(PackageFixture::programSource(functions, qMin(release, 2)), blob);
        const QString path = folder + '/' + program.name;
        if (built.isEmpty() || !writeFile(path, built))
            return false;
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    }
    return true;
}

QString deltaFileOf(const QString &release, const DeltaRelease &from)
{
    return release + "/Tolva.zip" + from.fileSuffix();
}

// The description served in place of the published one, the deltas from previous changed by
// change.
bool rewriteDescription(const QString &served, const QString &previous, const std::function<void(DeltaRelease &)> &change)
{
    std::optional<DeltaIndex> description = DeltaIndex::readFile(served + "/Tolva.zip.deltas");
    if (!description)
        return false;
    const QByteArray tail = readFile(previous + "/Tolva.zip");
    const std::optional<ChunkIndex> previousIndex = ChunkIndex::readFile(previous + "/Tolva.zip.index");
    if (!previousIndex)
        return false;
    for (DeltaRelease &release : description->releases) {
        if (release.previousDirectoryOffset == previousIndex->directoryOffset
                && release.previousDirectoryHash == previousIndex->directoryHash)
            change(release);
    }
    return writeFile(served + "/Tolva.zip.deltas", description->serialize());
}

} // namespace

Q_DECLARE_METATYPE(Host)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Outcome)

class tst_DeltaUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deltasAreDeterministic();
    void updates_data();
    void updates();
    void signedDescription_data();
    void signedDescription();

private:
    struct Run
    {
        bool finished = false;
        qint64 fetched = 0;
        int patched = 0;
        qint64 refetched = 0;
        QStringList left; // in the download folder
    };
    Run update(const QString &from, const QString &served, Host host, bool withKey = false, bool useDeltas = true,
               qint64 bound = -1);

    QTemporaryDir scratch;
    QString first;
    QString other; // a release with other builds of the programs
    QString second;
    QString firstSigned;
    QString secondSigned;
    std::optional<MinisignTool::KeyPair> key;
    std::optional<MinisignTool::KeyPair> otherKey;
    qint64 chunksOnly = 0; // what the update fetches without the deltas
};

void tst_DeltaUpdate::initTestCase()
{
    QVERIFY(scratch.isValid());
    GameFolder::Shape shape;
    shape.assetSize = 2 * 1024 * 1024;
    shape.smallFiles = 30;
    const QString game = scratch.filePath("game");
    const QString gameOther = scratch.filePath("game-other");
    const QString gameNext = scratch.filePath("game-next");
    QVERIFY(GameFolder::writeFirstVersion(game, shape));
    QVERIFY(copyFolder(game, gameOther));
    QVERIFY(copyFolder(game, gameNext));
    QVERIFY(GameFolder::makeNextVersion(gameNext, shape));
    QVERIFY2(writePrograms(game, 1) && writePrograms(gameOther, 3) && writePrograms(gameNext, 2), "cc builds the programs");
    // The last entry, stored and changed: the update's first request, for the package's end,
    // brings part of its one piece, and the delta makes the rest.
    QByteArray last = randomBytes(600 * 1024, 11);
    QVERIFY(writeFile(game + "/zz/last.bin", last) && writeFile(gameOther + "/zz/last.bin", last));
    last.replace(1000, 300, randomBytes(300, 12));
    QVERIFY(writeFile(gameNext + "/zz/last.bin", last));

    first = scratch.filePath("v1");
    other = scratch.filePath("v1-other");
    second = scratch.filePath("v2");
    QVERIFY(publishFolder(game, first));
    QVERIFY(publishFolder(gameOther, other));
    QVERIFY(publishFolder(gameNext, second, QString(), { first, other }));
    if (MinisignTool::available()) {
        key = MinisignTool::generateKeyPair(scratch.path(), "vendor");
        otherKey = MinisignTool::generateKeyPair(scratch.path(), "other");
        QVERIFY2(key && otherKey, qPrintable(MinisignTool::lastError()));
        firstSigned = scratch.filePath("v1-signed");
        secondSigned = scratch.filePath("v2-signed");
        QVERIFY(publishFolder(game, firstSigned, key->secretKeyFile));
        QVERIFY(publishFolder(gameNext, secondSigned, key->secretKeyFile, { firstSigned }));
    }
    const Run chunks = update(first, second, Host::InProcess, false, false);
    QVERIFY(chunks.finished);
    chunksOnly = chunks.fetched;
}

// The same folders and releases give the same deltas and description, byte for byte.
void tst_DeltaUpdate::deltasAreDeterministic()
{
    const QString again = scratch.filePath("v2-again");
    QVERIFY(publishFolder(scratch.filePath("game-next"), again, QString(), { other, first }));
    const QStringList names = QDir(second).entryList(QDir::Files);
    QCOMPARE(QDir(again).entryList(QDir::Files), names);
    QVERIFY(names.filter("Tolva.zip.from-").size() == 2);
    for (const QString &name : names)
        QVERIFY2(readFile(again + '/' + name) == readFile(second + '/' + name), qPrintable(name));
}

tst_DeltaUpdate::Run tst_DeltaUpdate::update(const QString &from, const QString &served, Host host, bool withKey,
                                             bool useDeltas, qint64 bound)
{
    QTemporaryDir downloads;
    const QString package = downloads.filePath("Tolva.zip");
    QFile::copy(from + "/Tolva.zip", package);
    QFile::copy(from + "/Tolva.zip.index", package + ".index");

    NginxServer nginx;
    RangeFileServer http;
    QString url;
    if (host == Host::InProcess || host == Host::FirstRangeOnly) {
        if (host == Host::FirstRangeOnly)
            http.setSeveralRanges(RangeFileServer::SeveralRanges::FirstRangeOnly);
        for (const QString &name : QDir(served).entryList(QDir::Files))
            http.setFile('/' + name, readFile(served + '/' + name));
        url = http.url("/Tolva.zip").toString();
    } else {
        if (host == Host::NginxOneRange)
            nginx.setServerDirectives("max_ranges 1;");
        if (!nginx.start(served)) {
            qWarning() << nginx.errorString();
            return {};
        }
        url = nginx.url("/Tolva.zip");
    }
    IncrementalDownload worker(url, downloads.path());
    worker.setStallTimeout(10000);
    worker.setUseDeltas(useDeltas);
    if (bound >= 0)
        worker.setMaximumPatchedEntrySize(bound);
    if (withKey)
        worker.setPublicKey(key->publicKeyLine);
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    Run run;
    if (!runToEnd(worker, 60000))
        return run;
    run.finished = finished.size() == 1 && readFile(package) == readFile(served + "/Tolva.zip");
    if (!run.finished)
        qWarning() << "not the server's package:" << worker.fallBackReason();
    run.fetched = worker.bytesFetched();
    run.patched = worker.entriesPatched();
    run.refetched = worker.patchedBytesFetched();
    run.left = QDir(downloads.path()).entryList(QDir::Files | QDir::Hidden);
    return run;
}

void tst_DeltaUpdate::updates_data()
{
    QTest::addColumn<Host>("host");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Outcome>("outcome");

    // The hosts (what the faults do does not depend on them: they go to the in-process one,
    // which runs wherever the tests do).
    QTest::newRow("nginx") << Host::Nginx << Fault::None << Outcome::Patched;
    QTest::newRow("nginx, one range a request") << Host::NginxOneRange << Fault::None << Outcome::Patched;
    QTest::newRow("the first range only") << Host::FirstRangeOnly << Fault::None << Outcome::Patched;
    const Host host = Host::InProcess;
    QTest::newRow("a damaged delta") << host << Fault::DamagedDelta << Outcome::PiecesFetchedInstead;
    QTest::newRow("a damaged delta, its hash to match") << host << Fault::ConsistentlyDamaged << Outcome::PiecesFetchedInstead;
    QTest::newRow("deltas made for another package") << host << Fault::ForAnotherPackage << Outcome::PiecesFetchedInstead;
    QTest::newRow("the description lies about a delta's hash") << host << Fault::LyingDeltaHash << Outcome::PiecesFetchedInstead;
    QTest::newRow("the description lies about a piece's hash") << host << Fault::LyingPieceHash << Outcome::PiecesFetchedInstead;
    QTest::newRow("a deflation this zlib does not repeat") << host << Fault::UnrepeatableDeflation << Outcome::PiecesFetchedInstead;
    QTest::newRow("deltas missing, one range a request") << Host::FirstRangeOnly << Fault::DeltaFileMissing << Outcome::PiecesFetchedInstead;
    QTest::newRow("entries above the bound") << host << Fault::AboveTheBound << Outcome::ByChunks;
}

void tst_DeltaUpdate::updates()
{
    QFETCH(Host, host);
    QFETCH(Fault, fault);
    QFETCH(Outcome, outcome);
    if ((host == Host::Nginx || host == Host::NginxOneRange) && NginxServer::program().isEmpty())
        QSKIP("nginx is not installed");

    QTemporaryDir served;
    QVERIFY(copyFolder(second, served.path()));
    std::optional<DeltaIndex> description = DeltaIndex::readFile(second + "/Tolva.zip.deltas");
    QVERIFY(description && description->releases.size() == 2);
    const std::optional<ChunkIndex> firstIndex = ChunkIndex::readFile(first + "/Tolva.zip.index");
    QVERIFY(firstIndex);
    const auto isFirst = [&firstIndex](const DeltaRelease &r) { return r.previousDirectoryHash == firstIndex->directoryHash; };
    const DeltaRelease fromFirst = *std::find_if(description->releases.cbegin(), description->releases.cend(), isFirst);
    const DeltaRelease fromOther = *std::find_if(description->releases.cbegin(), description->releases.cend(),
                                                 [&](const DeltaRelease &r) { return !isFirst(r); });
    // The programs from 64 KiB on, the large assets with their scattered edits, the last entry.
    QStringList names;
    for (const DeltaEntry &entry : fromFirst.entries)
        names += QString::fromUtf8(entry.name);
    QCOMPARE(names, QStringList({ "TolvaClient1.exe", "TolvaServer1.exe", "TolvaServer2.exe", "data/levels0.pak",
                                  "data/textures0.pak", "zz/last.bin" }));
    const QString deltaFile = deltaFileOf(served.path(), fromFirst);
    const auto flipMiddleOfFirstDelta = [&] {
        QByteArray bytes = readFile(deltaFile);
        const int at = int(fromFirst.entries[0].deltaLength / 2);
        bytes[at] = char(bytes[at] ^ 0x40);
        return writeFile(deltaFile, bytes) ? bytes : QByteArray();
    };
    qint64 bound = -1;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::DamagedDelta:
        QVERIFY(!flipMiddleOfFirstDelta().isEmpty());
        break;
    case Fault::ConsistentlyDamaged: {
        const QByteArray bytes = flipMiddleOfFirstDelta();
        QVERIFY(rewriteDescription(served.path(), first, [&bytes](DeltaRelease &release) {
            DeltaEntry &entry = release.entries[0];
            entry.deltaHash = ChunkIndex::hash(bytes.mid(int(entry.deltaOffset), int(entry.deltaLength)));
        }));
        break;
    }
    case Fault::ForAnotherPackage:
        // The deltas from the other release, their entries named as those of this one.
        QVERIFY(rewriteDescription(served.path(), first, [&fromOther](DeltaRelease &release) {
            QVector<DeltaEntry> entries = fromOther.entries;
            for (DeltaEntry &entry : entries) {
                for (const DeltaEntry &own : qAsConst(release.entries)) {
                    if (own.name == entry.name) {
                        entry.previousCrc32 = own.previousCrc32;
                        entry.previousCompressedSize = own.previousCompressedSize;
                        entry.previousUncompressedSize = own.previousUncompressedSize;
                    }
                }
            }
            release.entries = entries;
            release.deltaFileSize = fromOther.deltaFileSize;
        }));
        QVERIFY(QFile::remove(deltaFile));
        QVERIFY(QFile::copy(deltaFileOf(second, fromOther), deltaFile));
        break;
    case Fault::LyingDeltaHash:
        QVERIFY(rewriteDescription(served.path(), first, [](DeltaRelease &release) {
            for (DeltaEntry &entry : release.entries)
                entry.deltaHash[3] ^= 1;
        }));
        break;
    case Fault::LyingPieceHash:
        QVERIFY(rewriteDescription(served.path(), first, [](DeltaRelease &release) {
            for (DeltaEntry &entry : release.entries) {
                if (entry.name == "TolvaClient1.exe")
                    entry.dataHash[0] ^= 1;
            }
        }));
        break;
    case Fault::UnrepeatableDeflation:
        QVERIFY(rewriteDescription(served.path(), first, [](DeltaRelease &release) {
            for (DeltaEntry &entry : release.entries)
                entry.deflate.level = 1;
        }));
        break;
    case Fault::DeltaFileMissing:
        QVERIFY(QFile::remove(deltaFile));
        break;
    case Fault::AboveTheBound:
        bound = 64 * 1024;
        break;
    }

    const Run run = update(first, served.path(), host, false, true, bound);
    QVERIFY2(run.finished, "the server's package, byte for byte");
    QCOMPARE(run.left, QStringList({ "Tolva.zip", "Tolva.zip.index" })); // no scratch file stays
    const qint64 packageSize = QFileInfo(second + "/Tolva.zip").size();
    switch (outcome) {
    case Outcome::Patched:
        QCOMPARE(run.patched, fromFirst.entries.size());
        QCOMPARE(run.refetched, qint64(0));
        QVERIFY2(run.fetched < chunksOnly / 2, qPrintable(QStringLiteral("%1 with deltas, %2 with chunks alone").arg(run.fetched).arg(chunksOnly)));
        break;
    case Outcome::PiecesFetchedInstead:
        QVERIFY(run.patched > 0);
        QVERIFY2(run.refetched > 0, "the pieces that did not match were fetched");
        QVERIFY(run.fetched < packageSize / 2);
        break;
    case Outcome::ByChunks:
        QCOMPARE(run.patched, 0);
        QVERIFY(run.fetched <= chunksOnly + 4096);
        break;
    }
    qInfo("fetched %lld bytes (%.1f %% of the package; %lld with chunks alone), %d entries patched, %lld bytes of pieces fetched instead",
          run.fetched, 100.0 * double(run.fetched) / double(packageSize), chunksOnly, run.patched, run.refetched);
}

void tst_DeltaUpdate::signedDescription_data()
{
    QTest::addColumn<QString>("signature"); // "signed", "missing", "other key", "of the index"
    QTest::addColumn<bool>("used");
    QTest::newRow("signed by the vendor") << "signed" << true;
    QTest::newRow("no signature") << "missing" << false;
    QTest::newRow("signed by another key") << "other key" << false;
    QTest::newRow("the index's signature") << "of the index" << false;
}

// With a key the description must be signed like the chunk index; anything else leaves the
// update to the chunks, and it still ends with the server's package.
void tst_DeltaUpdate::signedDescription()
{
    QFETCH(QString, signature);
    QFETCH(bool, used);
    if (!key)
        QSKIP("minisign is not installed");

    QTemporaryDir served;
    QVERIFY(copyFolder(secondSigned, served.path()));
    const QString signaturePath = served.filePath("Tolva.zip.deltas.minisig");
    QVERIFY(QFileInfo::exists(signaturePath));
    if (signature == "missing") {
        QVERIFY(QFile::remove(signaturePath));
    } else if (signature == "other key") {
        const std::optional<QByteArray> bytes = MinisignTool::sign(*otherKey, served.filePath("Tolva.zip.deltas"),
                                                                   MinisignTool::Form::Prehashed);
        QVERIFY2(bytes, qPrintable(MinisignTool::lastError()));
        QVERIFY(writeFile(signaturePath, *bytes));
    } else if (signature == "of the index") {
        QVERIFY(writeFile(signaturePath, readFile(served.filePath("Tolva.zip.index.minisig"))));
    }

    const Run run = update(firstSigned, served.path(), Host::InProcess, true);
    QVERIFY2(run.finished, "the server's package, byte for byte");
    QCOMPARE(run.patched > 0, used);
    QCOMPARE(run.refetched, qint64(0));
}

QTEST_GUILESS_MAIN(tst_DeltaUpdate)
#include "tst_deltaupdate.moc"
