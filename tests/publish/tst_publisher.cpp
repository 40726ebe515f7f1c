/*
 * Publishes small game folders, through the Publisher class and through the command run as a
 * process, and judges the results with other readers: archivers, libzip, zlib, minisign and the
 * updater's own checks. initTestCase() makes the folder and the unsigned release that many tests
 * copy or compare with, and three key pairs where minisign is installed. QtTest runs the slots in
 * the order they are declared, and some need it: previousReleaseCost() leaves a folder that the
 * two delta tests publish, and refreshRenewsTheExpiryOnly() leaves the release and times that the
 * test after it reads. Everything is written below one temporary folder.
 */
#include "gamefolder.h"
#include "minisigntool.h"
#include "testfiles.h"

#include "chunking/chunkindex.h"
#include "delta/deltaindex.h"
#include "flow/packagesignature.h"
#include "install/packagecheck.h"
#include "install/zipextract.h"
#include "planning/fetchpolicy.h"
#include "publish/publisher.h"
#include "verify/installedtimestamp.h"
#include "verify/installedversion.h"
#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/keylistversion.h"
#include "verify/minisignsignature.h"
#include "verify/packagehasher.h"
#include "verify/packageverifier.h"
#include "verify/trustedcomment.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <limits>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif
#include <utime.h>

// The status is a column in refreshedSignatureBeforeTheUpdater_data(), and a column's type must be
// known to Qt's meta-type system.
Q_DECLARE_METATYPE(VerificationResult::Status)

namespace {

using Status = VerificationResult::Status;

// In seconds, and qint64 so that a cell such as 30 * Day has the type of its column: QtTest checks
// each cell's type.
constexpr qint64 Day = 24 * 60 * 60;

// Every file below root by its relative path, with its contents' hash.
QMap<QString, QByteArray> tree(const QString &root)
{
    // A QMap is ordered by path, so two trees compare equal whatever order the file system lists
    // them in.
    QMap<QString, QByteArray> files;
    // Folders are not listed, so a missing or extra empty folder does not show in a comparison of
    // two trees; the tests look for "empty folder" on their own.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path),
                     QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
    }
    return files;
}

// Every file below root by its relative path, with its size and times: cheap enough to take
// before and after each run, and any file written or renamed into place shows in its times.
QMap<QString, QString> listing(const QString &root)
{
    QMap<QString, QString> entries;
    // QDir::System brings in what is neither a plain file nor a folder, such as the pipe and the
    // broken link that refusals_data() makes. Without it a run could remove them unnoticed.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // The metadata change time moves on a rename or a change of mode too, even where size and
        // modification time are kept.
        entries.insert(QDir(root).relativeFilePath(info.filePath()),
                       QStringLiteral("%1 %2 %3").arg(info.size())
                               .arg(info.lastModified().toMSecsSinceEpoch())
                               .arg(info.metadataChangeTime().toMSecsSinceEpoch()));
    }
    return entries;
}

// Copies the files below from, making folders as the files need them. Empty folders and hidden
// files are left behind, so a caller that needs them adds them afterwards. With reversed the files
// are created in the opposite order. False as soon as one copy fails.
bool copyTree(const QString &from, const QString &to, bool reversed)
{
    QStringList paths;
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(from).relativeFilePath(it.next()));
    // Sorted first, so that reversed is the exact opposite of the other order and does not depend
    // on how the iterator walks.
    std::sort(paths.begin(), paths.end());
    if (reversed)
        std::reverse(paths.begin(), paths.end());
    for (const QString &path : qAsConst(paths)) {
        QDir().mkpath(QFileInfo(to + '/' + path).path());
        // QFile::copy() does not overwrite: a file already at the target makes the whole copy
        // fail.
        if (!QFile::copy(from + '/' + path, to + '/' + path))
            return false;
    }
    return true;
}

// Publishes in this process, unsigned, with at most one previous release. error and cost are
// filled when given; cost becomes empty if the publisher worked none out, and is the first one
// otherwise. Tests that need a key, a version or a clock fill in Publisher::Options themselves.
Publisher::Status publish(const QString &folder, const QString &out, QString *error = nullptr,
                          const QString &previous = QString(), std::optional<UpdateCost> *cost = nullptr)
{
    Publisher::Options options;
    options.folder = folder;
    options.outFolder = out;
    if (!previous.isEmpty())
        options.previousFolders = QStringList{ previous };
    // A second publish() into the same folder would otherwise be refused, as the refusals table
    // shows for the command.
    options.replace = true;
    Publisher publisher(options);
    const Publisher::Status status = publisher.run();
    if (error)
        *error = publisher.errorString();
    if (cost)
        *cost = publisher.costs().isEmpty() ? std::nullopt : std::optional<UpdateCost>(publisher.costs().constFirst());
    return status;
}

// What a run of the command left: its exit code and both outputs, without carriage returns.
struct ProcessResult
{
    // Stays -1 if the tool did not start or did not end in time, and is -2 if it crashed, so
    // neither can pass for a code the tool returned.
    int exitCode = -1;
    QString errorOutput;
    QString output;
};

// Runs the command to its end with the given environment and collects what it printed. The tests
// use it where exit codes, messages or the parsing of options matter, and publish() where just the
// files do.
ProcessResult runTool(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TOLVA_PUBLISH_PROGRAM), arguments);
    // Should the tool read standard input, it meets the end at once instead of waiting for someone
    // to type.
    process.closeWriteChannel();
    ProcessResult result;
    // Two minutes at most. On this early return the outputs stay empty, and the QProcess
    // destructor kills a process that is still running.
    if (!process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // Line ends as the tool writes them on every system: Windows' text mode adds a CR.
    result.errorOutput = QString::fromLocal8Bit(process.readAllStandardError()).remove(QLatin1Char('\r'));
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput()).remove(QLatin1Char('\r'));
    return result;
}

#ifdef TOLVA_PUBLISH_TEST_KEYS
// Under wine, minisign, a program of the build machine, cannot be waited for: its key pairs were
// made when the build was configured ("vendor" without a password, "protected" with this one),
// and the updater's own check of a package's signature stands in for minisign -V, which the
// tests of the Linux build run.
const QByteArray ProtectedKeyPassword = "correct horse 电池";

MinisignTool::KeyPair configuredKeyPair(const QString &name)
{
    MinisignTool::KeyPair key;
    key.publicKeyFile = QStringLiteral(TOLVA_PUBLISH_TEST_KEYS "/") + name + QStringLiteral(".pub");
    key.secretKeyFile = QStringLiteral(TOLVA_PUBLISH_TEST_KEYS "/") + name + QStringLiteral(".key");
    // A minisign public key file has a comment line and then the key, so the last line is taken.
    // The outer trim comes first: a line break at the end would make the last piece of the split
    // empty.
    key.publicKeyLine = readFile(key.publicKeyFile).trimmed().split('\n').constLast().trimmed();
    return key;
}
#endif

// Whether the signature file was made by the key over file, with the trusted comment it holds.
bool signatureAccepted(const MinisignTool::KeyPair &key, const QString &file, const QString &signatureFile,
                       QString *trustedComment)
{
#ifdef TOLVA_PUBLISH_TEST_KEYS
    const QByteArray signature = readFile(signatureFile);
    const VerificationResult verdict = PackageVerifier(key.publicKeyLine).verify(signature, file, nullptr, std::nullopt);
    // Callers learn just yes or no, so the reason goes to the test log here.
    if (!verdict.isOk()) {
        qWarning().noquote() << verdict.debugLine();
        return false;
    }
    // The signature is parsed a second time to read its comment, once the verdict has shown that
    // the key signed it.
    const std::optional<MinisignSignature> parsed = MinisignSignature::parse(signature);
    *trustedComment = parsed ? QString::fromUtf8(parsed->trustedComment()) : QString();
    return true;
#else
    if (MinisignTool::verify(key, file, signatureFile, trustedComment))
        return true;
    qWarning().noquote() << MinisignTool::lastError();
    return false;
#endif
}

// The shape of the game that every folder here is made with. Assets of 3 MiB are large enough for
// the more than ten chunks that indexDescribesThePackage() asks of each. makeNextVersion() is
// given the same shape as writeFirstVersion(), and the numbers of assets in it are what the tests
// count index entries and deltas against.
const GameFolder::Shape SmallGame = [] {
    GameFolder::Shape shape;
    shape.assetSize = 3 * 1024 * 1024;
    shape.smallFiles = 30;
    return shape;
}();

// The names of a package's entries.
QStringList entryNamesOf(const QString &package)
{
    // Also what comes back when the package cannot be opened, so a check that a name is present
    // fails then, while one that it is absent would pass.
    QStringList names;
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
        names += QString::fromUtf8(zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW));
    // Nothing was changed, so the archive is dropped without any attempt to write it.
    zip_discard(archive);
    return names;
}

#ifndef Q_OS_WIN
// A file by the bytes of its path, which need not be text.
bool writeRawFile(const QByteArray &path, const QByteArray &contents)
{
    // fopen() takes the bytes as they are. A QString path would be encoded on the way, and a lone
    // byte such as 0xE9 is not valid UTF-8.
    FILE *file = std::fopen(path.constData(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(contents.constData(), 1, size_t(contents.size()), file) == size_t(contents.size());
    // fclose() stands first in the expression, so the file is closed after a short write too. It
    // can itself fail, when buffered bytes cannot be written.
    return std::fclose(file) == 0 && written;
}
#endif

// The number of entries, folders included, as previousReleaseCost() compares it with the entries
// of a cost. -1 if the package does not open, which no count equals.
int entryCountOf(const QString &package)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return -1;
    const int count = int(zip_get_num_entries(archive, 0));
    zip_discard(archive);
    return count;
}

} // namespace

// QtTest runs the private slots from top to bottom, with initTestCase() before them and
// cleanupTestCase() after. A slot ending in _data fills the rows of the one named like it. Moving
// a slot can break a later one: the members below and folders such as game-next carry results from
// one test to the next.
class tst_Publisher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameFolderSameBytes();
    void archiversReadThePackage();
    void indexDescribesThePackage();
    void signaturesPassMinisign_data();
    void signaturesPassMinisign();
    void previousReleaseCost();
    void deltasFromEarlierReleases();
    void refreshSignsTheDeltasAgain();
    void trustedCommentItems_data();
    void trustedCommentItems();
    void refreshRenewsTheExpiryOnly();
    void refreshedSignatureBeforeTheUpdater_data();
    void refreshedSignatureBeforeTheUpdater();
    void keyListsPassBothTools_data();
    void keyListsPassBothTools();
    void rotationMadeWithTheTool();
    void versionsBeforeTheUpdater();
    void leftOutAndSaid_data();
    void leftOutAndSaid();
    void linksFollowedWhenAsked();
    void refusals_data();
    void refusals();
    void failedRunLeavesOutputAlone();

private:
    // What the updater decides about the signature beside package, for an installation that
    // records installedAt (-1: nothing), in a build of vendorKey (or of rootKey, with a key list).
    VerificationResult updaterVerdict(const QString &signature, const QString &package, qint64 installedAt,
                                      const QString &keyList = QString(), const QByteArray &installedVersion = QByteArray());

    // The folder is removed when the test object is destroyed, after cleanupTestCase() has run.
    QTemporaryDir scratch;
    // Files whose names are no text: the folder's removal cannot name them.
    QList<QByteArray> rawFiles;
    // The first version of the game. A test that needs other contents copies it first, because
    // later tests compare what they publish with this folder.
    QString game;
    // The unsigned release of game. Its package is also the measure for signed ones: signing must
    // not change a byte of it.
    QString release;
    // The three stay empty where minisign is not installed, so a test must check that before it
    // reads one. vendorKey and otherKey sign releases, rootKey signs key lists.
    std::optional<MinisignTool::KeyPair> vendorKey;
    std::optional<MinisignTool::KeyPair> otherKey;
    std::optional<MinisignTool::KeyPair> rootKey;
    // The release refreshed by refreshRenewsTheExpiryOnly(), and what it replaced.
    QString refreshed;
    // The first signature of that release, whose expiry has passed. It is kept in memory because
    // the refresh replaces the file.
    QByteArray supersededSignature;
    // The signing time the release was given, forty days back. The refresh must keep it.
    qint64 releasedAt = 0;
};

void tst_Publisher::initTestCase()
{
    QVERIFY(scratch.isValid());
    game = scratch.filePath("game");
    QVERIFY(GameFolder::writeFirstVersion(game, SmallGame));
    // A folder without files gives the package an entry that no file's path implies.
    QVERIFY(QDir().mkpath(game + "/empty folder"));
    release = scratch.filePath("release");
    QString error;
    QCOMPARE(publish(game, release, &error), Publisher::Status::Published);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The unprotected keys let the command sign without a password in its environment.
    if (MinisignTool::available()) {
        const QString keys = scratch.filePath("keys");
        QVERIFY(QDir().mkpath(keys));
        vendorKey = MinisignTool::generateKeyPair(keys, "vendor");
        otherKey = MinisignTool::generateKeyPair(keys, "other");
        rootKey = MinisignTool::generateKeyPair(keys, "root");
        QVERIFY2(vendorKey && otherKey && rootKey, qPrintable(MinisignTool::lastError()));
    }
}

void tst_Publisher::cleanupTestCase()
{
    for (const QByteArray &path : qAsConst(rawFiles))
        std::remove(path.constData());
}

// Plays the updater for one signature. It sets up an installation with the time and version asked
// for, puts copies of the signature and the key list in a folder of their own, and returns the
// verdict of PackageSignature::verify(). The package is passed by its own path. Without keyList
// the vendor's key is the one built in, with it the root key is.
VerificationResult tst_Publisher::updaterVerdict(const QString &signature, const QString &package, qint64 installedAt,
                                                 const QString &keyList, const QByteArray &installedVersion)
{
    // The check takes (and deletes) the files it is given, as it does with downloaded ones.
    const QString install = scratch.filePath("installation");
    const QString taken = scratch.filePath("taken");
    QDir().mkpath(install);
    QDir().mkpath(taken);
    // A call does not see the time or version recorded by the one before. The version of the last
    // accepted key list does stay in the installation, which rotationMadeWithTheTool() relies on.
    QFile::remove(InstalledTimestamp::filePath(install));
    QFile::remove(InstalledVersion::filePath(install));
    // QVERIFY() cannot be used in a function that returns a value, so a failed set-up comes back
    // as a verdict with a status that no caller expects.
    if (installedAt >= 0 && !InstalledTimestamp::write(install, installedAt))
        return VerificationResult::failure(Status::TimestampUnreadable, "cannot record the installed time");
    if (!installedVersion.isEmpty() && !InstalledVersion::write(install, installedVersion))
        return VerificationResult::failure(Status::VersionUnreadable, "cannot record the installed version");
    // QFile::copy() does not overwrite, so a file left by an earlier call would be judged in place
    // of the new one.
    for (const char *name : { "Tolva.zip.minisig", "Tolva.keys", "Tolva.keys.minisig" })
        QFile::remove(taken + '/' + name);
    QFile::copy(signature, taken + "/Tolva.zip.minisig");

    UpdateSettings settings;
    settings.installFolder = install;
    // The tests that expect Status::Ok sign for this product and channel and with an expiry.
    settings.product = "tolva-game";
    settings.channel = "stable";
    settings.requireExpiry = true;
    std::optional<PackageSignature::KeyListFiles> listFiles;
    if (keyList.isEmpty()) {
        settings.publicKey = QString::fromLatin1(vendorKey->publicKeyLine);
    } else {
        // With a key list the settings name no release key: the list has to be proven by the root
        // key first, and then says which keys may sign.
        settings.rootKeys = QStringList{ QString::fromLatin1(rootKey->publicKeyLine) };
        QFile::copy(keyList, taken + "/Tolva.keys");
        QFile::copy(keyList + ".minisig", taken + "/Tolva.keys.minisig");
        // Set just in this branch. Otherwise verify() is told that there is no key list, which
        // differs from one that cannot be read.
        listFiles = PackageSignature::KeyListFiles{ taken + "/Tolva.keys", taken + "/Tolva.keys.minisig" };
    }
    return PackageSignature::verify(settings, taken + "/Tolva.zip.minisig", package, PackageHasher(), listFiles);
}

// Whatever the order the files were made in and whatever their times, the same contents give
// the same package and index.
void tst_Publisher::sameFolderSameBytes()
{
    // The plain repeat: the same folder published a second time.
    const QString again = scratch.filePath("again");
    QCOMPARE(publish(game, again), Publisher::Status::Published);

    const QString copy = scratch.filePath("copy");
    QVERIFY(copyTree(game, copy, true));
    // copyTree() carries over files alone, and the folder's entry would be missing from the
    // package.
    QVERIFY(QDir().mkpath(copy + "/empty folder"));
    // The execute permission reaches the package, as archiversReadThePackage() sees after bsdtar,
    // so the copy's programs need the same permissions as the originals.
    for (const char *program : { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" })
        QFile::setPermissions(copy + '/' + program, QFile::permissions(game + '/' + program));
    QDirIterator it(copy, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        // Access and modification time both go to a moment in 2009, far from the times of the
        // files just made in game.
        utimbuf times{ 1234567890, 1234567890 };
        QCOMPARE(utime(path.constData(), &times), 0);
    }
    const QString touched = scratch.filePath("touched");
    QCOMPARE(publish(copy, touched), Publisher::Status::Published);

    for (const char *name : { "Tolva.zip", "Tolva.zip.index" }) {
        const QByteArray first = readFile(release + '/' + name);
        // Two files that cannot be read would both give nothing and compare equal.
        QVERIFY(!first.isEmpty());
        QVERIFY2(readFile(again + '/' + name) == first, name);
        QVERIFY2(readFile(touched + '/' + name) == first, name);
    }
    // Neither a temporary file nor anything hidden is left beside the two.
    QVERIFY(QDir(release).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            == QStringList({ "Tolva.zip", "Tolva.zip.index" }));
}

void tst_Publisher::archiversReadThePackage()
{
    const QString package = release + "/Tolva.zip";
    const QMap<QString, QByteArray> expected = tree(game);

    // Archivers that are not installed are passed over. The checks with libzip and the updater's
    // own code below run everywhere.
    if (!QStandardPaths::findExecutable("unzip").isEmpty()) {
        QProcess unzip;
        // -t unpacks each entry in memory and compares its CRC-32, writing nothing.
        unzip.start("unzip", { "-t", package });
        QVERIFY(unzip.waitForFinished(60000));
        QVERIFY2(unzip.exitCode() == 0, unzip.readAll().constData());
    }
    if (!QStandardPaths::findExecutable("bsdtar").isEmpty()) {
        const QString target = scratch.filePath("bsdtar");
        QDir().mkpath(target);
        QProcess bsdtar;
        bsdtar.start("bsdtar", { "-xf", package, "-C", target });
        QVERIFY(bsdtar.waitForFinished(60000));
        QVERIFY2(bsdtar.exitCode() == 0, bsdtar.readAllStandardError().constData());
        QCOMPARE(tree(target), expected);
        // tree() lists files, so the folder's entry and the execute permission are looked at
        // separately.
        QVERIFY(QFileInfo(target + "/empty folder").isDir());
        QVERIFY(QFileInfo(target + "/TolvaServer1.exe").isExecutable());
    }

    // libzip, with every entry's CRC-32 checked while it is read.
    int error = 0;
    // ZIP_CHECKCONS makes libzip refuse an archive whose local headers and central directory do
    // not agree, which a plain open lets pass.
    zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    QVERIFY2(archive, qPrintable(QString::number(error)));
    QMap<QString, QByteArray> read;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        QCOMPARE(zip_stat_index(archive, zip_uint64_t(i), 0, &stat), 0);
        // A name with a slash at its end is a folder's entry. It has no contents, and tree() has
        // no line for it.
        if (QByteArray(stat.name).endsWith('/'))
            continue;
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        QVERIFY(file);
        QByteArray contents(int(stat.size), Qt::Uninitialized);
        QCOMPARE(zip_fread(file, contents.data(), stat.size), zip_int64_t(stat.size));
        char more;
        // One byte more is asked for and must not come. libzip compares the CRC-32 when it meets
        // the end of the data, so a wrong sum would show here as -1.
        QCOMPARE(zip_fread(file, &more, 1), zip_int64_t(0));
        zip_fclose(file);
        read.insert(QString::fromUtf8(stat.name), QCryptographicHash::hash(contents, QCryptographicHash::Sha256));
    }
    zip_close(archive);
    QCOMPARE(read, expected);

    // The updater's own check before installing, and its extraction layer.
    const PackageCheck check = PackageCheck::inspect(package);
    QVERIFY2(check.isAccepted(), qPrintable(check.reason()));
    const QString target = scratch.filePath("extracted");
    QDir().mkpath(target);
    // The paths go through encodeName() because the function takes them as C strings in the file
    // system's encoding.
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(package).constData(), QFile::encodeName(target).constData(),
                                   nullptr, nullptr), 0);
    QCOMPARE(tree(target), expected);
}

// The index names every large entry's chunks where they lie, and each piece of a deflated
// entry unpacks on its own to its share of the file.
void tst_Publisher::indexDescribesThePackage()
{
    QString error;
    const std::optional<ChunkIndex> index = ChunkIndex::readFile(release + "/Tolva.zip.index", &error);
    QVERIFY2(index, qPrintable(error));
    const QByteArray package = readFile(release + "/Tolva.zip");
    QCOMPARE(index->packageSize, qint64(package.size()));
    // The index is tied to its package by the size, the place of the central directory and the
    // bytes from there to the end.
    QVERIFY(index->describesPackage(package.size(), index->directoryOffset, package.mid(int(index->directoryOffset))));
    // The assets alone are indexed. The programs and the small files have no chunks in the index.
    QCOMPARE(index->entries.size(), SmallGame.randomAssets + SmallGame.recordAssets);

    bool sawDeflated = false;
    bool sawStored = false;
    for (const IndexedEntry &entry : index->entries) {
        const QByteArray contents = readFile(game + '/' + QString::fromUtf8(entry.name));
        QCOMPARE(entry.uncompressedSize, qint64(contents.size()));
        QVERIFY(entry.chunks.size() > 10);
        // Where the next chunk starts in the unpacked file. The chunks carry lengths but are
        // checked in order, so the sum of those before is the offset: after chunks of 100 and 50
        // bytes the third starts at 150.
        qint64 unpacked = 0;
        for (const IndexedChunk &chunk : entry.chunks) {
            const QByteArray bytes = package.mid(int(chunk.offset), int(chunk.length));
            QVERIFY(ChunkIndex::hash(bytes) == chunk.hash);
            // The chunk's share of the original file, which both branches below compare with.
            const QByteArray original = contents.mid(int(unpacked), int(chunk.uncompressedLength));
            if (entry.method == IndexedEntry::Stored) {
                QVERIFY(bytes == original);
            } else {
                z_stream stream {};
                // A new inflate state for each chunk: one that referred back to data of the chunk
                // before would fail, since that history is not there. The negative window size
                // means raw deflate, as zip entries hold it, without a zlib header.
                QCOMPARE(inflateInit2(&stream, -MAX_WBITS), Z_OK);
                // 16 bytes more than expected, so a chunk that unpacks to too much gives a longer
                // result and fails the comparison, instead of just filling the buffer.
                QByteArray out(int(chunk.uncompressedLength) + 16, '\0');
                stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
                stream.avail_in = uInt(bytes.size());
                stream.next_out = reinterpret_cast<Bytef *>(out.data());
                stream.avail_out = uInt(out.size());
                const int result = inflate(&stream, Z_SYNC_FLUSH);
                // A chunk in the middle of an entry ends without a final block and gives Z_OK; the
                // one with the final block gives Z_STREAM_END.
                QVERIFY(result == Z_OK || result == Z_STREAM_END);
                // Input left over would mean that the chunk's end lies beyond what belongs to it.
                QCOMPARE(stream.avail_in, uInt(0));
                // avail_out is what stayed free, so the rest is the length that was really
                // unpacked.
                out.truncate(out.size() - int(stream.avail_out));
                inflateEnd(&stream);
                QVERIFY(out == original);
            }
            unpacked += chunk.uncompressedLength;
        }
        sawDeflated |= entry.method == IndexedEntry::Deflated;
        sawStored |= entry.method == IndexedEntry::Stored;
        // An equality of two conditions, so it holds both ways: assets named data/levels are
        // deflated, and no other indexed entry is.
        QVERIFY2(entry.name.startsWith("data/levels") == (entry.method == IndexedEntry::Deflated), entry.name.constData());
    }
    // Guards the branches above: if one method did not occur, its checks would never have run.
    QVERIFY(sawDeflated && sawStored);
}

void tst_Publisher::signaturesPassMinisign_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("without a password") << QByteArray();
    // The password holds characters outside ASCII, so its encoding on the way through the
    // environment is tested as well.
    QTest::newRow("with a password") << QByteArray("correct horse 电池");
}

void tst_Publisher::signaturesPassMinisign()
{
    QFETCH(QByteArray, password);
#ifdef TOLVA_PUBLISH_TEST_KEYS
    // The protected key was made when the build was configured, so the row's password must be the
    // very one used then.
    if (!password.isEmpty())
        QCOMPARE(password, ProtectedKeyPassword);
    const std::optional<MinisignTool::KeyPair> key =
            configuredKeyPair(password.isEmpty() ? QStringLiteral("vendor") : QStringLiteral("protected"));
    QVERIFY(!key->publicKeyLine.isEmpty());
#else
    if (!MinisignTool::available())
        QSKIP("minisign is not installed");

    QTemporaryDir keys;
    const std::optional<MinisignTool::KeyPair> key = password.isEmpty()
            ? MinisignTool::generateKeyPair(keys.path(), "vendor")
            : MinisignTool::generateProtectedKeyPair(keys.path(), "vendor", password);
    QVERIFY2(key, qPrintable(MinisignTool::lastError()));
#endif

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set in both rows. Without a password the variable is there but empty, and a key without one
    // must sign all the same.
    environment.insert("TOLVA_PUBLISH_PASSWORD", QString::fromUtf8(password));
    // Each row has a folder of its own, because the command refuses one that holds a release: the
    // lengths in bytes are 0 and 20.
    const QString out = scratch.filePath("signed-" + QString::number(password.size()));
    // The clock is read before the run and again at the check. The signing time has to lie between
    // the two, whole seconds included at both ends.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ProcessResult run = runTool({ game, out, "--secret-key", key->secretKeyFile }, environment);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(run.output.contains("signed"), qPrintable(run.output));

    for (const char *name : { "Tolva.zip", "Tolva.zip.index" }) {
        QString comment;
        QVERIFY2(signatureAccepted(*key, out + '/' + name, out + '/' + name + ".minisig", &comment), name);
        QVERIFY2(comment.startsWith("timestamp:"), qPrintable(comment));
        const std::optional<MinisignSignature> signature = MinisignSignature::parse(readFile(out + '/' + name + ".minisig"));
        QVERIFY(signature && signature->timestamp());
        QVERIFY(*signature->timestamp() >= before && *signature->timestamp() <= QDateTime::currentSecsSinceEpoch());
    }
    // The signatures lie beside the package, so a signed release has the same package as the
    // unsigned one.
    QVERIFY(readFile(out + "/Tolva.zip") == readFile(release + "/Tolva.zip"));
}

// The cost printed for a player: with the index a fraction of what entry by entry fetches, with
// the deltas less again.
void tst_Publisher::previousReleaseCost()
{
    // The folder stays for deltasFromEarlierReleases() and refreshSignsTheDeltasAgain(), which
    // publish it again.
    const QString next = scratch.filePath("game-next");
    QVERIFY(copyTree(game, next, false));
    QVERIFY(GameFolder::makeNextVersion(next, SmallGame));
    const QString out = scratch.filePath("release-next");
    QString error;
    std::optional<UpdateCost> cost;
    QCOMPARE(publish(next, out, &error, release, &cost), Publisher::Status::Published);
    QVERIFY2(cost, qPrintable(error));
    QCOMPARE(cost->packageSize, QFileInfo(out + "/Tolva.zip").size());
    // The next version changes something in every asset, and entry by entry a changed asset is
    // fetched as a whole: more than half of the package.
    QVERIFY2(cost->bytesFetchedPerEntry > cost->packageSize / 2, qPrintable(QString::number(cost->bytesFetchedPerEntry)));
    // With the index just the changed chunks are fetched, so less than a fifth is enough.
    QVERIFY2(cost->bytesFetched < cost->packageSize / 5, qPrintable(QString::number(cost->bytesFetched)));
    // At least the end of the package, the index and one request for chunks.
    QVERIFY(cost->requests >= 3);
    QVERIFY2(cost->bytesFetchedWithDeltas < cost->bytesFetched / 2,
             qPrintable(QStringLiteral("%1 with deltas, %2 with chunks").arg(cost->bytesFetchedWithDeltas).arg(cost->bytesFetched)));
    // The description is one request more; the deltas, shared among the requests in flight as
    // the changed chunks are, at least one and at most one round of them more.
    QVERIFY2(cost->requestsWithDeltas >= 1 + 1 + 1 + 1 // the end, the index, the description, a delta
                     && cost->requestsWithDeltas <= cost->requests + 1 + FetchPolicy::RequestsInFlight,
             qPrintable(QStringLiteral("%1 with deltas, %2 with chunks").arg(cost->requestsWithDeltas).arg(cost->requests)));
    // Entry by entry: what every entry fetches lies within it, unchanged entries fetch nothing,
    // and the entries' shares are what the whole costs beyond its planning and its index; the
    // changed assets come by their deltas, each for less than its chunks.
    QCOMPARE(cost->entryCosts.size(), entryCountOf(out + "/Tolva.zip"));
    // The sums over all entries, compared below with what the cost states for the whole update.
    qint64 fetched = 0;
    qint64 fetchedPerEntry = 0;
    int byDelta = 0;
    for (const UpdateCost::EntryCost &entry : cost->entryCosts) {
        // The three ways are ordered for each entry: deltas cost no more than chunks, chunks no
        // more than the whole entry, and no way fetches more than the entry's size.
        QVERIFY2(entry.fetched <= entry.size && entry.fetchedPerEntry <= entry.size, entry.name.constData());
        QVERIFY2(entry.fetched <= entry.fetchedPerEntry, entry.name.constData());
        QVERIFY2(entry.fetchedWithDeltas <= entry.fetched, entry.name.constData());
        // A delta is worth taking just when it is smaller, so here the comparison is strict, while
        // entries without one may be equal.
        if (entry.byDelta) {
            ++byDelta;
            QVERIFY2(entry.fetchedWithDeltas < entry.fetched, entry.name.constData());
        }
        const bool asset = entry.name.endsWith(".pak");
        // Written as an implication: an asset must fetch something, for all of them changed, and
        // other entries pass.
        QVERIFY2(!asset || entry.fetched > 0, entry.name.constData());
        // The program is the same in both versions, and a folder's entry has no contents.
        if (entry.name == "TolvaServer1.exe" || entry.name.endsWith('/'))
            QCOMPARE(entry.fetched, qint64(0));
        fetched += entry.fetched;
        fetchedPerEntry += entry.fetchedPerEntry;
    }
    // Strictly less, because the whole also holds the end of the package and the index, which
    // belong to no entry.
    QVERIFY(fetched > 0 && fetched < cost->bytesFetched);
    QVERIFY(fetchedPerEntry > cost->bytesFetchedPerEntry / 2 && fetchedPerEntry <= cost->bytesFetchedPerEntry);
    // Each indexed asset came by a delta, and nothing else did.
    QCOMPARE(byDelta, SmallGame.randomAssets + SmallGame.recordAssets);
    // An entry made from a delta counts the delta's own bytes.
    const std::optional<DeltaIndex> description = DeltaIndex::readFile(out + "/Tolva.zip.deltas");
    // One previous release was given, so one is described.
    QVERIFY(description && description->releases.size() == 1);
    for (const DeltaEntry &delta : description->releases.constFirst().entries) {
        const auto entry = std::find_if(cost->entryCosts.cbegin(), cost->entryCosts.cend(),
                                        [&](const UpdateCost::EntryCost &e) { return e.name == delta.name; });
        QVERIFY2(entry != cost->entryCosts.cend() && entry->byDelta, delta.name.constData());
        // An entry may fetch more than its delta, but never less than the delta's own bytes.
        QVERIFY2(entry->fetchedWithDeltas >= delta.deltaLength, delta.name.constData());
    }

    // The same from the command, publishing over the previous release in its own folder, with
    // the cost entry by entry: the most fetched first.
    const QString rolling = scratch.filePath("rolling");
    QCOMPARE(publish(game, rolling), Publisher::Status::Published);
    // Here the previous release lies in the output folder itself, so the tool has to be done
    // reading it before it puts the new one in its place.
    const ProcessResult run = runTool({ next, rolling, "--previous", rolling, "--replace", "--verbose" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(run.output.contains(QStringLiteral("fetches %1 bytes").arg(cost->bytesFetchedWithDeltas)), qPrintable(run.output));
    QVERIFY2(run.output.contains(QStringLiteral("with the index alone %1 bytes").arg(cost->bytesFetched)), qPrintable(run.output));
    QVERIFY2(run.output.contains("2 deltas from 1 earlier releases"), qPrintable(run.output));
    // The command and the class give the same files, deltas included. They are unsigned, so no
    // signing time makes them differ.
    QCOMPARE(tree(rolling), tree(out));
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    // QStringList::indexOf() with an expression looks for a line that matches as a whole, hence
    // the .* at the end. The index is above 0, as the summary is printed first.
    const int header = lines.indexOf(QRegularExpression("^Entry by entry, the most fetched first.*"));
    QVERIFY2(header > 0, qPrintable(run.output));
    // The largest value, so that the first line passes whatever it fetches. From then on each line
    // may fetch at most what the one before did.
    qint64 last = std::numeric_limits<qint64>::max();
    int listed = 0;
    int listedByDelta = 0;
    for (const QString &line : lines.mid(header + 1)) {
        // A line of the table has six fields once runs of spaces are made one: the bytes fetched
        // come first, the way is the fifth and the name ends the line. The first line of another
        // form ends the table.
        const QStringList fields = line.simplified().split(' ');
        if (fields.size() != 6)
            break;
        const qint64 entryFetched = fields.at(0).toLongLong();
        QVERIFY2(entryFetched <= last, qPrintable(run.output));
        last = entryFetched;
        ++listed;
        // A bool added to an int counts the lines that say delta.
        listedByDelta += fields.at(4) == QLatin1String("delta");
    }
    QCOMPARE(listedByDelta, byDelta);
    QVERIFY2(listed > 0 && lines.at(header + 1).endsWith(".pak"), qPrintable(run.output));
    QVERIFY2(lines.last().contains(QStringLiteral("of %1 entries fetch nothing").arg(cost->entryCosts.size())),
             qPrintable(run.output));
}

// Deltas from each earlier release given, in a file of its own named after the package it
// starts from, all described in one file; a later run without them leaves none behind.
void tst_Publisher::deltasFromEarlierReleases()
{
    // Made by previousReleaseCost(), which runs earlier.
    const QString next = scratch.filePath("game-next");
    const QString older = scratch.filePath("game-older");
    QVERIFY(copyTree(game, older, false));
    QVERIFY(GameFolder::makeNextVersion(older, SmallGame, 7));
    const QString olderRelease = scratch.filePath("release-older");
    QCOMPARE(publish(older, olderRelease), Publisher::Status::Published);

    const QString out = scratch.filePath("release-deltas");
    // Two releases are given, so the option may be repeated and each adds a release to the one
    // description.
    const ProcessResult run = runTool({ next, out, "--previous", release, "--previous", olderRelease });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QCOMPARE(run.output.count("Updating from"), 2);
    const std::optional<DeltaIndex> description = DeltaIndex::readFile(out + "/Tolva.zip.deltas");
    QVERIFY(description);
    const std::optional<ChunkIndex> index = ChunkIndex::readFile(out + "/Tolva.zip.index");
    QVERIFY(index);
    // Size, package hash and directory hash are the same in the description and the index, which
    // ties both to the same package.
    QCOMPARE(description->packageSize, index->packageSize);
    QVERIFY(description->packageHash == index->packageHash);
    QVERIFY(description->directoryHash == index->directoryHash);
    QCOMPARE(description->releases.size(), 2);
    QStringList expected = { "Tolva.zip", "Tolva.zip.deltas", "Tolva.zip.index" };
    for (const QString &previous : { release, olderRelease }) {
        const std::optional<ChunkIndex> previousIndex = ChunkIndex::readFile(previous + "/Tolva.zip.index");
        QVERIFY(previousIndex);
        // A release is looked up by what its own index says of its package, and the answer names
        // the delta file by a suffix. Neither depends on the order in which the releases were
        // given.
        const DeltaRelease *from = description->release(previousIndex->packageSize, previousIndex->directoryOffset,
                                                        previousIndex->directoryHash);
        QVERIFY2(from, qPrintable(previous));
        QCOMPARE(QFileInfo(out + "/Tolva.zip" + from->fileSuffix()).size(), from->deltaFileSize);
        expected += "Tolva.zip" + from->fileSuffix();
    }
    // The suffixes are not known beforehand, so the expected names are sorted like the folder's
    // listing, which comes by name.
    std::sort(expected.begin(), expected.end());
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), expected);

    // The same release given twice is a mistake of the command.
    const ProcessResult twice = runTool({ next, out, "--previous", release, "--previous", release + "/." });
    QCOMPARE(twice.exitCode, 2);
    QVERIFY2(twice.errorOutput.contains("is given twice"), qPrintable(twice.errorOutput));

    // Published again without earlier releases: no deltas are left to describe another package.
    QCOMPARE(publish(next, out), Publisher::Status::Published);
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList({ "Tolva.zip", "Tolva.zip.index" }));
}

// A refresh signs the delta description again like the index, once its signature proves it and
// it belongs to the package; one that belongs to another package stops the refresh.
void tst_Publisher::refreshSignsTheDeltasAgain()
{
    if (!vendorKey)
        QSKIP("minisign is not installed");
    // A new folder, so the options need no replace.
    const QString signedRelease = scratch.filePath("release-signed-deltas");
    Publisher::Options options;
    options.folder = scratch.filePath("game-next");
    options.outFolder = signedRelease;
    options.previousFolders = QStringList{ release };
    // The release is signed without an expiry. The refresh below adds one, so its effect can be
    // seen.
    options.secretKeyFile = vendorKey->secretKeyFile;
    Publisher publisher(options);
    QVERIFY2(publisher.run() == Publisher::Status::Published, qPrintable(publisher.errorString()));
    const QString description = signedRelease + "/Tolva.zip.deltas";
    // The signature as it was, to show afterwards that a new one was written.
    const QByteArray before = readFile(description + ".minisig");
    QString printed;
    QVERIFY(signatureAccepted(*vendorKey, description, description + ".minisig", &printed));

    const ProcessResult run = runTool({ "refresh", signedRelease, "--secret-key", vendorKey->secretKeyFile, "--expires-in", "7d" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    const QByteArray after = readFile(description + ".minisig");
    QVERIFY(after != before);
    QString refreshedComment;
    QVERIFY(signatureAccepted(*vendorKey, description, description + ".minisig", &refreshedComment));
    // The expiry is new but the signing time is carried over from the first signature, for the
    // description as for the package.
    QCOMPARE(TrustedComment::parse(refreshedComment.toLatin1()).timestamp(), TrustedComment::parse(printed.toLatin1()).timestamp());
    QVERIFY(TrustedComment::parse(refreshedComment.toLatin1()).expires());

    // The description of another package, signed by the vendor.
    options.folder = scratch.filePath("game-older");
    // The other options stay: the same key and the same previous release. The foreign description
    // therefore carries a signature that the key accepts, and what must stop the refresh is that
    // it describes another package.
    options.outFolder = scratch.filePath("release-signed-other");
    Publisher other(options);
    QVERIFY2(other.run() == Publisher::Status::Published, qPrintable(other.errorString()));
    for (const QString &name : { QStringLiteral("Tolva.zip.deltas"), QStringLiteral("Tolva.zip.deltas.minisig") }) {
        // Removed first, as QFile::copy() does not overwrite. The description and its signature
        // move together; one alone would fail at the signature and never reach the check meant
        // here.
        QVERIFY(QFile::remove(signedRelease + '/' + name));
        QVERIFY(QFile::copy(options.outFolder + '/' + name, signedRelease + '/' + name));
    }
    const ProcessResult refused = runTool({ "refresh", signedRelease, "--secret-key", vendorKey->secretKeyFile, "--expires-in", "7d" });
    // 7 is the code for a release in the folder that cannot be refreshed.
    QCOMPARE(refused.exitCode, 7);
    QVERIFY2(refused.errorOutput.contains("does not belong to"), qPrintable(refused.errorOutput));
}

void tst_Publisher::trustedCommentItems_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("lifetime"); // -1: no expiry
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<QByteArray>("channel");

    // A qint64 and not a plain -1, for the lifetime column takes cells of that type.
    const qint64 none = -1;
    QTest::newRow("the signing time alone") << QStringList() << none << QByteArray() << QByteArray();
    QTest::newRow("expires in seconds") << QStringList{ "--expires-in", "90s" } << qint64(90) << QByteArray() << QByteArray();
    QTest::newRow("expires in minutes") << QStringList{ "--expires-in", "45m" } << qint64(45 * 60) << QByteArray() << QByteArray();
    QTest::newRow("expires in hours") << QStringList{ "--expires-in", "12h" } << qint64(12 * 3600) << QByteArray() << QByteArray();
    QTest::newRow("expires in days") << QStringList{ "--expires-in", "30d" } << 30 * Day << QByteArray() << QByteArray();
    QTest::newRow("a product") << QStringList{ "--product", "tolva-game" } << none << QByteArray("tolva-game") << QByteArray();
    // A channel with a digit, a dot, a plus and an underscore: the characters beside letters that
    // are to be accepted.
    QTest::newRow("a channel") << QStringList{ "--channel", "beta.2+x_y" } << none << QByteArray() << QByteArray("beta.2+x_y");
    // The options come in another order than the columns, and mixed, so their order must not
    // matter.
    QTest::newRow("all of them") << QStringList{ "--channel", "stable", "--expires-in", "7d", "--product", "Tolva.Game" }
                                 << 7 * Day << QByteArray("Tolva.Game") << QByteArray("stable");
    // 64 characters are still accepted. refusals_data() has the row with 65.
    QTest::newRow("a name of the longest length") << QStringList{ "--product", QString(64, 'p') } << none
                                                  << QByteArray(64, 'p') << QByteArray();
}

// Each option's item reaches both signatures: minisign -V accepts them and prints the comment,
// and the updater's reader finds exactly what was asked for.
void tst_Publisher::trustedCommentItems()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, lifetime);
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, channel);
    if (!vendorKey)
        QSKIP("minisign is not installed");

    // A folder for each row, named by its tag. Nothing creates items/ beforehand, so the command
    // has to make the folders above its output too.
    const QString out = scratch.filePath("items/" + QString::fromLatin1(QTest::currentDataTag()));
    // Together with the time read after the run this encloses the moment of signing, however long
    // the run takes.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const ProcessResult run = runTool(QStringList{ game, out, "--secret-key", vendorKey->secretKeyFile } + options);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    for (const char *name : { "Tolva.zip", "Tolva.zip.index" }) {
        const QString path = out + '/' + name;
        QString printed;
        QVERIFY2(MinisignTool::verify(*vendorKey, path, path + ".minisig", &printed), qPrintable(MinisignTool::lastError()));
        const std::optional<MinisignSignature> signature = MinisignSignature::parse(readFile(path + ".minisig"));
        QVERIFY(signature);
        // What minisign prints and what the updater's parser returns must be the same text, or the
        // items read below would not be those minisign vouches for.
        QCOMPARE(printed, QString::fromLatin1(signature->trustedComment()));

        const TrustedComment comment = TrustedComment::parse(signature->trustedComment());
        QVERIFY2(comment.error().isEmpty(), qPrintable(comment.error()));
        QVERIFY(comment.timestamp());
        QVERIFY(*comment.timestamp() >= before && *comment.timestamp() <= after);
        // The expiry is counted from the timestamp in the same comment, so it can be compared
        // exactly: with 90s it is the timestamp + 90. Items that were not asked for must be
        // absent, not empty.
        QCOMPARE(comment.expires(), lifetime < 0 ? std::nullopt : std::optional<qint64>(*comment.timestamp() + lifetime));
        QCOMPARE(comment.product(), product.isEmpty() ? std::nullopt : std::optional<QByteArray>(product));
        QCOMPARE(comment.channel(), channel.isEmpty() ? std::nullopt : std::optional<QByteArray>(channel));
    }
    QVERIFY(readFile(out + "/Tolva.zip") == readFile(release + "/Tolva.zip"));
}

// A release published forty days ago with a thirty-day expiry, refreshed by the command: the
// package and its index stay byte for byte, the signatures are new and keep the package's time.
void tst_Publisher::refreshRenewsTheExpiryOnly()
{
    if (!vendorKey)
        QSKIP("minisign is not installed");
    // Forty days back with thirty days to live: the first signature ran out ten days ago, which
    // the next test needs for its superseded row.
    releasedAt = QDateTime::currentSecsSinceEpoch() - 40 * Day;
    refreshed = scratch.filePath("refreshed");
    Publisher::Options options;
    options.folder = game;
    options.outFolder = refreshed;
    options.secretKeyFile = vendorKey->secretKeyFile;
    options.expiresIn = 30 * Day;
    options.product = QByteArray("tolva-game");
    options.channel = QByteArray("stable");
    options.version = ReleaseVersion::parse("3.1");
    // The class takes a clock, the command does not, so the old release is made here and just the
    // refresh goes through the command.
    options.clock = [this] { return releasedAt; };
    Publisher publisher(options);
    QVERIFY2(publisher.run() == Publisher::Status::Published, qPrintable(publisher.errorString()));

    const QStringList unsignedFiles = { "Tolva.zip", "Tolva.zip.index" };
    // The contents by name, taken before the command rewrites the signatures.
    QMap<QString, QByteArray> before;
    for (const QString &name : unsignedFiles + QStringList{ "Tolva.zip.minisig", "Tolva.zip.index.minisig" })
        before.insert(name, readFile(refreshed + '/' + name));
    // Kept for refreshedSignatureBeforeTheUpdater_data(), which serves it once more.
    supersededSignature = before.value("Tolva.zip.minisig");

    const ProcessResult run = runTool({ "refresh", refreshed, "--secret-key", vendorKey->secretKeyFile, "--expires-in", "30d" });
    // Read after the run, so the refresh happened at this second or shortly before.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    // The command tells the vendor which version and time it carried over.
    QVERIFY2(run.output.contains(QStringLiteral("version 3.1 and timestamp %1 kept").arg(releasedAt)), qPrintable(run.output));

    QCOMPARE(QDir(refreshed).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({ "Tolva.zip", "Tolva.zip.index", "Tolva.zip.index.minisig", "Tolva.zip.minisig" }));
    for (const QString &name : unsignedFiles)
        QVERIFY2(readFile(refreshed + '/' + name) == before.value(name), qPrintable(name));
    for (const QString &name : unsignedFiles) {
        const QString path = refreshed + '/' + name;
        // Both signatures must be new, the index's as well as the package's.
        QVERIFY(readFile(path + ".minisig") != before.value(name + ".minisig"));
        QString printed;
        QVERIFY2(MinisignTool::verify(*vendorKey, path, path + ".minisig", &printed), qPrintable(MinisignTool::lastError()));
        const TrustedComment comment = TrustedComment::parse(printed.toLatin1());
        QCOMPARE(comment.timestamp(), std::optional<qint64>(releasedAt));
        // The new expiry counts from the refresh, not from the release: thirty days from now, with
        // five seconds allowed for the run. Counted from the release it would lie ten days back.
        QVERIFY(comment.expires() && *comment.expires() >= now - 5 + 30 * Day && *comment.expires() <= now + 30 * Day);
        // The refresh was not given a product, a channel or a version, so these come from the
        // signature it replaced.
        QCOMPARE(comment.product(), std::optional<QByteArray>("tolva-game"));
        QCOMPARE(comment.channel(), std::optional<QByteArray>("stable"));
        QCOMPARE(comment.version().value_or(ReleaseVersion()).text(), QByteArray("3.1"));
    }
}

void tst_Publisher::refreshedSignatureBeforeTheUpdater_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<qint64>("installedAt"); // -1: a fresh installation
    QTest::addColumn<Status>("status");
    // Without the release there is nothing to serve. A skip in the data function skips the whole
    // test.
    if (refreshed.isEmpty())
        QSKIP("no refreshed release (minisign is not installed)");

    const QByteArray fresh = readFile(refreshed + "/Tolva.zip.minisig");
    // The recorded time equals the package's time. That counts as not older, so a player who has
    // the package can still take its renewed signature.
    QTest::newRow("this package installed: the refreshed signature is taken") << fresh << releasedAt << Status::Ok;
    QTest::newRow("a fresh installation takes it too") << fresh << qint64(-1) << Status::Ok;
    // The same package and time as the first row, so the expiry alone makes the difference.
    QTest::newRow("freeze: the superseded signature replayed") << supersededSignature << releasedAt << Status::Expired;
    // One second later than this release is enough. The fresh signature was made today, but the
    // time that counts is the release's own.
    QTest::newRow("a later package installed: the refresh does not make this one newer")
            << fresh << releasedAt + 1 << Status::OlderThanInstalled;
}

void tst_Publisher::refreshedSignatureBeforeTheUpdater()
{
    QFETCH(QByteArray, signature);
    QFETCH(qint64, installedAt);
    QFETCH(Status, status);

    // One path for all rows: each writes its signature over the one before.
    const QString path = scratch.filePath("served.minisig");
    QVERIFY(writeFile(path, signature));
    const VerificationResult verdict = updaterVerdict(path, refreshed + "/Tolva.zip", installedAt);
    QVERIFY2(verdict.status == status, qPrintable(verdict.debugLine()));
    // The verdict gives the release's time, not that of the refresh; this is what an updater would
    // compare the next time.
    if (status == Status::Ok)
        QCOMPARE(verdict.timestamp, std::optional<qint64>(releasedAt));

    // The index's signature, refreshed with it, is taken as the updater takes an index.
    if (status == Status::Ok) {
        const VerificationResult index = PackageVerifier(vendorKey->publicKeyLine)
                                                 .verify(readFile(refreshed + "/Tolva.zip.index.minisig"),
                                                         refreshed + "/Tolva.zip.index", nullptr, std::nullopt);
        QVERIFY2(index.isOk(), qPrintable(index.debugLine()));
    }
}

void tst_Publisher::keyListsPassBothTools_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<int>("releaseKeys");
    QTest::addColumn<int>("revokedKeys");
    QTest::addColumn<qint64>("floor"); // -1: none
    if (!vendorKey)
        QSKIP("minisign is not installed");

    // A is the vendor's key and B the other one, as the row names below call them.
    const QString a = QString::fromLatin1(vendorKey->publicKeyLine);
    const QString b = QString::fromLatin1(otherKey->publicKeyLine);
    // A key can be given by its line, as here, or by its file, as in the next row.
    QTest::newRow("one release key, by its line") << QStringList{ "--release-key", a } << qint64(1) << 1 << 0 << qint64(-1);
    QTest::newRow("release keys from their .pub files")
            << QStringList{ "--release-key", vendorKey->publicKeyFile, "--release-key", otherKey->publicKeyFile }
            << qint64(2) << 2 << 0 << qint64(-1);
    // B is taken from its line and A from its file, so both forms work in one command and for
    // either option.
    QTest::newRow("a rotation: B valid, A revoked") << QStringList{ "--release-key", b, "--revoke", vendorKey->publicKeyFile }
                                                    << qint64(3) << 1 << 1 << qint64(-1);
    // The floor is a Unix time. The other rows give none, which the test reads as -1. The version
    // goes from 3 to 40: it has to be higher, not the next number.
    QTest::newRow("a lowered timestamp floor")
            << QStringList{ "--release-key", b, "--revoke", a, "--lower-timestamp-floor", "1767225600" }
            << qint64(40) << 1 << 1 << qint64(1767225600);
}

// A key list the command writes reads back as asked, its signature passes minisign -V and the
// updater's check; the same list signed by minisign passes the updater's check as well.
void tst_Publisher::keyListsPassBothTools()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, version);
    QFETCH(int, releaseKeys);
    QFETCH(int, revokedKeys);
    QFETCH(qint64, floor);

    // One folder for every row: each list replaces the one before, with a higher version.
    const QString out = scratch.filePath("keylists");
    const ProcessResult run = runTool(QStringList{ "keys", out, "--root-key", rootKey->secretKeyFile, "--version",
                                                   QString::number(version) } + options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    // The list and its signature are the two files the command writes, with no third one left
    // over.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({ "Tolva.keys", "Tolva.keys.minisig" }));

    const QByteArray text = readFile(out + "/Tolva.keys");
    QString error;
    // Read with the updater's own parser, so a list that it could not take would fail here, before
    // any signature is looked at.
    const std::optional<KeyList> list = KeyList::parse(text, &error);
    QVERIFY2(list, qPrintable(error));
    QCOMPARE(list->version(), version);
    QCOMPARE(int(list->releaseKeys().size()), releaseKeys);
    QCOMPARE(int(list->revokedKeys().size()), revokedKeys);
    QCOMPARE(list->timestampFloor().value_or(-1), floor);

    QString printed;
    QVERIFY2(MinisignTool::verify(*rootKey, out + "/Tolva.keys", out + "/Tolva.keys.minisig", &printed),
             qPrintable(MinisignTool::lastError()));
    QVERIFY2(printed.startsWith("timestamp:"), qPrintable(printed));

    const KeyListVerifier verifier({ rootKey->publicKeyLine });
    // minisign signs the same file with the same root key, to show that the updater does not
    // depend on how the command forms a signature.
    const std::optional<QByteArray> byMinisign = MinisignTool::sign(*rootKey, out + "/Tolva.keys", MinisignTool::Form::Prehashed);
    QVERIFY2(byMinisign, qPrintable(MinisignTool::lastError()));
    // Both signatures go through the same verifier and must give the same list.
    for (const QByteArray &signature : { readFile(out + "/Tolva.keys.minisig"), *byMinisign }) {
        const KeyListVerifier::Result proven = verifier.verify(text, signature, version);
        QVERIFY2(proven.verification.isOk(), qPrintable(proven.verification.debugLine()));
        QCOMPARE(proven.keyList->version(), version);
    }
    // Signed by a release key, the same list is nobody's word.
    const std::optional<QByteArray> byReleaseKey = MinisignTool::sign(*vendorKey, out + "/Tolva.keys", MinisignTool::Form::Prehashed);
    // The signature itself is sound and the signer is even a key the updater may know, but the
    // verifier holds the root key alone.
    QVERIFY(byReleaseKey);
    QCOMPARE(verifier.verify(text, *byReleaseKey, std::nullopt).verification.status, Status::KeyListUnsigned);
}

// A rotation done with the command alone, judged by the updater's check: release 1 under key A;
// key list 2 adds key B, which refreshes release 1; key list 3 revokes A, release 2 by B is taken
// and refreshed; a release A signs afterwards is refused, and so is the first key list served
// again.
void tst_Publisher::rotationMadeWithTheTool()
{
    if (!vendorKey)
        QSKIP("minisign is not installed");
    const QString out = scratch.filePath("rotation");
    // The helpers return what went wrong, or an empty string, because a QVERIFY() inside a lambda
    // would leave the lambda and not the test. The list goes into the same folder each time, so
    // its version must rise.
    const auto keys = [&](int version, const QStringList &more) {
        const ProcessResult run = runTool(QStringList{ "keys", out, "--root-key", rootKey->secretKeyFile, "--version",
                                                       QString::number(version) } + more);
        return run.exitCode == 0 ? QString() : run.errorOutput;
    };
    // --replace is not given: release 2.0 may go over release 1.0 in the same folder because its
    // version is higher.
    const auto publishWith = [&](const MinisignTool::KeyPair &key, const QString &folder, const QString &version) {
        const ProcessResult run = runTool({ game, folder, "--secret-key", key.secretKeyFile, "--expires-in", "30d",
                                            "--product", "tolva-game", "--channel", "stable", "--version", version });
        return run.exitCode == 0 ? QString() : run.errorOutput;
    };
    const QString package = out + "/Tolva.zip";
    const QString keyList = out + "/Tolva.keys";
    const QString install = scratch.filePath("installation");
    // Earlier tests use the same installation folder, and a key list version recorded there would
    // decide about the lists below. The rotation starts with none.
    QDir(install).removeRecursively();

    // The key list comes before the release: the command compares the signing key with the list
    // that lies in the output folder.
    QString failure = keys(1, { "--release-key", vendorKey->publicKeyFile });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = publishWith(*vendorKey, out, "1.0");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The first list and its signature are kept as they were, to be served again at the end.
    const QByteArray firstList = readFile(keyList);
    const QByteArray firstListSignature = readFile(keyList + ".minisig");
    VerificationResult verdict = updaterVerdict(package + ".minisig", package, -1, keyList);
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    // The time of release 1, which the following calls record as installed.
    const qint64 release1 = *verdict.timestamp;
    // The check wrote down the version of the list it accepted. Without that record the last step
    // could not tell an old list from a current one.
    QCOMPARE(KeyListVersion(install).read().value, std::optional<qint64>(1));

    // Key B comes in beside A: the scheduled refresh moves to B at once, before any release of
    // B's, and the updater takes the signature of the same package.
    failure = keys(2, { "--release-key", vendorKey->publicKeyFile, "--release-key", otherKey->publicKeyFile });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The release was signed by A and is signed again by B. The list names both, so the old
    // signature still proves the release and the new key may replace it.
    ProcessResult refresh = runTool({ "refresh", out, "--secret-key", otherKey->secretKeyFile, "--expires-in", "30d" });
    QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.errorOutput));
    verdict = updaterVerdict(package + ".minisig", package, release1, keyList);
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    // The release keeps its time although another key signed it, so for a player who has it
    // nothing looks older or newer.
    QCOMPARE(verdict.timestamp, std::optional<qint64>(release1));

    // The list must be replaced before release 2 is published, for from here on B alone is
    // allowed.
    failure = keys(3, { "--release-key", otherKey->publicKeyFile, "--revoke", vendorKey->publicKeyFile });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = publishWith(*otherKey, out, "2.0");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Release 1 is still recorded as installed. The player goes to release 2 with the new list and
    // the new key in one step.
    verdict = updaterVerdict(package + ".minisig", package, release1, keyList);
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    const qint64 release2 = *verdict.timestamp;
    // From the recorded 1 straight to 3 or by way of 2, the last accepted version is what counts.
    QCOMPARE(KeyListVersion(install).read().value, std::optional<qint64>(3));

    // The scheduled refresh, with the new key.
    refresh = runTool({ "refresh", out, "--secret-key", otherKey->secretKeyFile, "--expires-in", "30d" });
    QVERIFY2(refresh.exitCode == 0, qPrintable(refresh.errorOutput));
    verdict = updaterVerdict(package + ".minisig", package, release2, keyList);
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));

    // The command no longer signs with the old key beside the new list; elsewhere it does, and
    // the updater refuses what it signed.
    for (const QStringList &arguments : { QStringList{ "refresh", out }, QStringList{ game, out, "--replace" } }) {
        const ProcessResult refused = runTool(arguments + QStringList{ "--secret-key", vendorKey->secretKeyFile,
                                                                        "--expires-in", "30d" });
        QCOMPARE(refused.exitCode, 7);
        QVERIFY2(refused.errorOutput.contains("is not a release key of"), qPrintable(refused.errorOutput));
    }
    const QString elsewhere = scratch.filePath("rotation-by-a");
    // That folder has no key list, so the command has nothing to compare the key with and signs.
    failure = publishWith(*vendorKey, elsewhere, "3.0");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The package from elsewhere is judged with the current list, number 3, and its version is
    // higher than any before. The revoked key decides all the same.
    verdict = updaterVerdict(elsewhere + "/Tolva.zip.minisig", elsewhere + "/Tolva.zip", release2, keyList);
    QCOMPARE(verdict.status, Status::RevokedKey);

    // The first key list served again.
    const QString rolledBack = scratch.filePath("rolled-back.keys");
    // The list comes with its genuine signature by the root key, so what is left to refuse it is
    // its version, 1 against the recorded 3.
    QVERIFY(writeFile(rolledBack, firstList) && writeFile(rolledBack + ".minisig", firstListSignature));
    verdict = updaterVerdict(package + ".minisig", package, release2, rolledBack);
    // The package's signature is by B, which the first list does not name. The status is still the
    // list's, so the list is judged first.
    QCOMPARE(verdict.status, Status::KeyListRolledBack);
}

// Versions from the command to the updater: each release above the one before it is published
// and taken; one below what a player has is refused by the player's updater although the tool
// was given a folder of its own for it; one without a version after a versioned one is taken by
// its time.
void tst_Publisher::versionsBeforeTheUpdater()
{
    if (!vendorKey)
        QSKIP("minisign is not installed");
    const QString out = scratch.filePath("versions");
    // Returns the whole result, since some of the runs below are meant to be refused.
    const auto publishVersion = [&](const QString &folder, const QStringList &more) {
        return runTool(QStringList{ game, folder, "--secret-key", vendorKey->secretKeyFile, "--expires-in", "30d",
                                    "--product", "tolva-game", "--channel", "stable" } + more);
    };
    // The version stated in the package's signature. Empty when the signature cannot be read or
    // states none, which is what the release without a version gives.
    const auto signedVersion = [](const QString &folder) {
        const std::optional<MinisignSignature> signature = MinisignSignature::parse(readFile(folder + "/Tolva.zip.minisig"));
        const std::optional<ReleaseVersion> version = signature
                ? TrustedComment::parse(signature->trustedComment()).version() : std::nullopt;
        return version ? version->text() : QByteArray();
    };

    // The first version goes over a release without one.
    ProcessResult run = publishVersion(out, {});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    run = publishVersion(out, { "--version", "1.9" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(run.output.contains("signed: version 1.9, timestamp "), qPrintable(run.output));
    QCOMPARE(signedVersion(out), QByteArray("1.9"));
    VerificationResult verdict = updaterVerdict(out + "/Tolva.zip.minisig", out + "/Tolva.zip", -1);
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    QCOMPARE(verdict.version, QByteArray("1.9"));
    // The time of 1.9, recorded as installed when 1.10 is judged.
    const qint64 first = *verdict.timestamp;

    // Above it, as numbers: published over it, and taken where 1.9 is installed.
    run = publishVersion(out, { "--version", "1.10" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QCOMPARE(signedVersion(out), QByteArray("1.10"));
    // The two releases may be signed within the same second. That does no harm, as an equal time
    // is not older.
    verdict = updaterVerdict(out + "/Tolva.zip.minisig", out + "/Tolva.zip", first, QString(), "1.9");
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    const qint64 second = *verdict.timestamp;
    // The same version again only when asked to replace it.
    run = publishVersion(out, { "--version", "1.10" });
    // 8 is the code for a version that is not above the release there, and an equal one is not.
    QCOMPARE(run.exitCode, 8);
    // The version stays the same, and --replace allows just that. A lower version is refused even
    // with it, as the refusals table shows.
    run = publishVersion(out, { "--version", "1.10", "--replace" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    // Below it in a folder of its own: the tool cannot know, every updater that has 1.10 refuses.
    const QString lower = scratch.filePath("versions-lower");
    run = publishVersion(lower, { "--version", "1.9.5" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    // 1.9.5 was signed after 1.10, so by its time it would be taken. The version comes first where
    // both the installation and the signature have one.
    verdict = updaterVerdict(lower + "/Tolva.zip.minisig", lower + "/Tolva.zip", second, QString(), "1.10");
    QCOMPARE(verdict.status, Status::OlderVersion);
    // ...unless it is told the releases players update from: above the first of them is not
    // enough when it is not above every one.
    const QString belowPrevious = scratch.filePath("versions-below-previous");
    // 1.9.6 is above 1.9.5 in the first folder and below 1.10 in the second. Comparing with the
    // first or the last one given would each time depend on the order.
    run = publishVersion(belowPrevious, { "--version", "1.9.6", "--previous", lower, "--previous", out });
    QCOMPARE(run.exitCode, 8);
    QVERIFY2(run.errorOutput.contains("not above release 1.10 in " + out), qPrintable(run.errorOutput));
    // The versions are compared before anything is written, so not even the folder exists.
    QVERIFY(!QFileInfo::exists(belowPrevious));

    // Without a version after the versioned ones: taken by its time, the record stays.
    const QString unversioned = scratch.filePath("versions-none");
    run = publishVersion(unversioned, {});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QCOMPARE(signedVersion(unversioned), QByteArray());
    // The installed version is 1.10 and the signature states none. There is nothing to compare, so
    // the time decides, and it is not older.
    verdict = updaterVerdict(unversioned + "/Tolva.zip.minisig", unversioned + "/Tolva.zip", second, QString(), "1.10");
    QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    QCOMPARE(verdict.version, QByteArray());
    // The same signature with an installed time one second later: leaving out the version does not
    // get round the order of time.
    verdict = updaterVerdict(unversioned + "/Tolva.zip.minisig", unversioned + "/Tolva.zip", *verdict.timestamp + 1,
                             QString(), "1.10");
    QCOMPARE(verdict.status, Status::OlderThanInstalled);
}

void tst_Publisher::leftOutAndSaid_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("leftOut"); // the lines the command prints
    QTest::addColumn<QStringList>("packed");  // entries the package holds all the same

    // Each line the command prints starts with the reason and goes on with the path after "): ",
    // which the test splits at.
    const QString vcs = QStringLiteral("left out (version control): ");
    // Just the topmost folder that is left out is named, not the files in it. The second list
    // holds what looks like rubbish but is packed unless asked otherwise.
    QTest::newRow("version control by default")
            << QStringList() << QStringList{ vcs + ".git/", vcs + "data/.svn/" }
            << QStringList{ "logs/build.log", "Thumbs.db", "data/Thumbs.db", "data/cache/x.bin", "data/maps.log/" };
    // A pattern without a slash matches the name at any depth, here in data/ and at the top, and
    // folders as well as files. data/cache has one inside and is matched as a path. logs/ loses
    // its one file and is still packed, as an empty folder.
    QTest::newRow("patterns by name and by path")
            << QStringList{ "--exclude", "*.log", "--exclude", "Thumbs.db", "--exclude", "data/cache" }
            << QStringList{ vcs + ".git/", vcs + "data/.svn/", "left out (--exclude 'data/cache'): data/cache/",
                            "left out (--exclude 'Thumbs.db'): data/Thumbs.db", "left out (--exclude '*.log'): data/maps.log/",
                            "left out (--exclude 'Thumbs.db'): Thumbs.db", "left out (--exclude '*.log'): logs/build.log" }
            << QStringList{ "data/levels0.pak", "logs/" };
    // data/maps.log is a folder and goes; logs/build.log is a file of a matching name and stays.
    QTest::newRow("a slash at the end for folders only")
            << QStringList{ "--exclude", "*.log/" }
            << QStringList{ vcs + ".git/", vcs + "data/.svn/", "left out (--exclude '*.log/'): data/maps.log/" }
            << QStringList{ "logs/build.log" };
    // Thumbs.db exists twice, and the slash at the start keeps the one in data/ in the package.
    QTest::newRow("a slash at the start for the top folder only")
            << QStringList{ "--exclude", "/Thumbs.db" }
            << QStringList{ vcs + ".git/", vcs + "data/.svn/", "left out (--exclude '/Thumbs.db'): Thumbs.db" }
            << QStringList{ "data/Thumbs.db" };
    // With the option nothing is left out, so no line is printed at all.
    QTest::newRow("version control kept") << QStringList{ "--include-version-control" } << QStringList()
                                          << QStringList{ ".git/config", "data/.svn/entries" };
#ifndef Q_OS_WIN
    // The byte that is no text is printed as \xe9, so the line stays readable. The name would
    // otherwise stop the run, as the refusals table shows.
    QTest::newRow("a name that is not text, left out by a pattern")
            << QStringList{ "--exclude", "caf*" }
            << QStringList{ vcs + ".git/", vcs + "data/.svn/", "left out (--exclude 'caf*'): data/caf\\xe9.tmp" }
            << QStringList{ "Thumbs.db" };
#endif
}

// What a vendor leaves out is not in the package, and the command says what it left out and why.
void tst_Publisher::leftOutAndSaid()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, leftOut);
    QFETCH(QStringList, packed);

    // The rows are numbered for their folders, because the tags are sentences.
    static int row = 0;
    const QString folder = scratch.filePath(QStringLiteral("excluding/%1").arg(++row));
    QVERIFY(copyTree(game, folder, false));
    // The same files are added for every row, whatever its options, and each holds its own path.
    // data/maps.log becomes a folder through the file in it.
    for (const char *extra : { ".git/config", ".git/objects/ab", "data/.svn/entries", "logs/build.log", "Thumbs.db",
                               "data/Thumbs.db", "data/cache/x.bin", "data/maps.log/town" })
        QVERIFY(writeFile(folder + '/' + extra, extra));
#ifndef Q_OS_WIN
    if (options.contains("caf*")) {
        // Put on the list before it is written, so cleanupTestCase() removes it even if the check
        // on the next line ends the test.
        rawFiles += QFile::encodeName(folder) + "/data/caf\xe9.tmp";
        QVERIFY(writeRawFile(rawFiles.last(), "not text"));
    }
#endif
    // Beside the folder and not in it, since an output folder inside the game is refused.
    const QString out = folder + "-release";
    const ProcessResult run = runTool(QStringList{ folder, out } + options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));

    QStringList printed = run.output.split('\n').filter(QRegularExpression("^left out"));
    // Both lists are sorted: which lines are printed matters here, not in what order.
    printed.sort();
    leftOut.sort();
    QCOMPARE(printed, leftOut);
    const QStringList entries = entryNamesOf(out + "/Tolva.zip");
    for (const QString &line : leftOut) {
        // The part after the first "): ". From "left out (--exclude '*.log'): logs/build.log" this
        // leaves logs/build.log.
        const QString path = line.section(QStringLiteral("): "), 1);
        QVERIFY2(!entries.contains(path), qPrintable(path));
        // For a folder it is not enough that its own entry is absent: nothing below it may be in
        // the package either.
        QVERIFY2(std::none_of(entries.cbegin(), entries.cend(), [&](const QString &entry) {
            return path.endsWith('/') && entry.startsWith(path);
        }), qPrintable(path));
    }
    for (const QString &path : packed)
        QVERIFY2(entries.contains(path), qPrintable(path + " missing from " + entries.join(' ')));
    // Shows that the package holds the game at all, so that the absent names mean something.
    QVERIFY(entries.contains("TolvaServer1.exe"));
}

// A link inside the folder is published as what it names; one out of it only when asked, and
// then as what it leads to.
void tst_Publisher::linksFollowedWhenAsked()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need privileges on Windows");
#else
    const QString folder = scratch.filePath("linking");
    QVERIFY(copyTree(game, folder, false));
    const QString elsewhere = scratch.filePath("linked-from-elsewhere");
    QVERIFY(writeFile(elsewhere + "/sound.bank", "sound"));
    // This link stays within the folder, so it needs no option. The next one leads to a folder
    // outside.
    QVERIFY(QFile::link(folder + "/TolvaServer1.exe", folder + "/data/server-again.exe"));
    QVERIFY(QFile::link(elsewhere, folder + "/data/sounds"));

    // One link out of the folder stops the run. The message names it with the place it leads to,
    // in canonical form, and does not mention the other link.
    ProcessResult run = runTool({ folder, scratch.filePath("linking-release") });
    QCOMPARE(run.exitCode, 13);
    QVERIFY2(run.errorOutput.contains("\n  data/sounds leads to " + QFileInfo(elsewhere).canonicalFilePath()),
             qPrintable(run.errorOutput));
    QVERIFY(!run.errorOutput.contains("server-again"));
    // The links are looked at before the output folder is made.
    QVERIFY(!QFileInfo::exists(scratch.filePath("linking-release")));

    run = runTool({ folder, scratch.filePath("linking-release"), "--follow-links" });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    const QString target = scratch.filePath("linking-unpacked");
    QDir().mkpath(target);
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(scratch.filePath("linking-release/Tolva.zip")).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr), 0);
    // The folder behind the link is packed with its contents, at the link's own path.
    QCOMPARE(readFile(target + "/data/sounds/sound.bank"), QByteArray("sound"));
    // The contents are those of the program the link names, not the link's text.
    QCOMPARE(readFile(target + "/data/server-again.exe"), readFile(game + "/TolvaServer1.exe"));
    // An archive can hold links as links; here a real folder has to come out.
    QVERIFY(!QFileInfo(target + "/data/sounds").isSymLink());
#endif
}

void tst_Publisher::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("password");
    // The codes, as the rows use them: 2 for the command line, 3 for the game folder, 4 for
    // writing, 5 for the secret key, 6 for a previous release, 7 for a release or key list already
    // there, 8 for versions, 9 for a folder that holds a release, 10 for folders within each
    // other, 11 for missing programs, 12 for names, 13 for links and 14 for the permissions of a
    // key.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // refusals() lists this folder before and after each run, so what a row could damage is placed
    // below it.
    const QString base = scratch.filePath("refusals");
    QDir().mkpath(base);
    // Never made by the set-up. Most rows name it as the output, and it must not hold a package
    // after any of them.
    const QString out = base + "/out";

    QTest::newRow("no arguments") << QStringList() << QString() << 2 << "expected FOLDER and OUT_FOLDER";
    QTest::newRow("an unknown option") << QStringList{ game, out, "--fast" } << QString() << 2 << "Unknown option";
    QTest::newRow("a missing folder") << QStringList{ base + "/nothing", out } << QString() << 3 << "does not exist";
    QTest::newRow("a file for a folder") << QStringList{ release + "/Tolva.zip", out } << QString() << 3 << "is not a folder";

#ifndef Q_OS_WIN
    // Files that cannot be read, even by root: a broken link, a pipe.
    const QString broken = base + "/broken";
    QVERIFY(copyTree(game, broken, false));
    QVERIFY(QFile::link(base + "/gone", broken + "/data/missing.pak"));
    QTest::newRow("a broken link") << QStringList{ broken, out } << QString() << 3 << "neither a file nor a folder";
    const QString piped = base + "/piped";
    QVERIFY(copyTree(game, piped, false));
    // Reading a pipe that nobody writes to would wait without end, so the tool has to look at the
    // type before it opens the file.
    QCOMPARE(mkfifo(QFile::encodeName(piped + "/scripts/pipe").constData(), 0644), 0);
    QTest::newRow("a pipe") << QStringList{ piped, out } << QString() << 3 << "neither a file nor a folder";
#endif

    QFile blocker(base + "/blocker");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::newRow("a file for OUT_FOLDER") << QStringList{ game, base + "/blocker" } << QString() << 4 << "cannot create the folder";
    QTest::newRow("OUT_FOLDER below a file") << QStringList{ game, base + "/blocker/out" } << QString() << 4 << "cannot create the folder";
    // The message speaks of lying inside; a folder counts as inside itself.
    QTest::newRow("OUT_FOLDER the same as FOLDER") << QStringList{ game, game } << QString() << 10 << "lies inside FOLDER";

    // A game folder of the row's own, below the folder the test watches.
    const auto gameCopy = [&](const QString &name) {
        // Each row spoils its own copy, so one row's set-up cannot be the reason another is
        // refused. An empty string stands for a copy that failed.
        const QString copy = base + '/' + name;
        return copyTree(game, copy, false) ? copy : QString();
    };
    const QString inside = gameCopy("inside");
    QTest::newRow("OUT_FOLDER inside FOLDER") << QStringList{ inside, inside + "/release" } << QString() << 10
                                              << "OUT_FOLDER " + inside + "/release lies inside FOLDER";
    const QString lacking = gameCopy("lacking");
    QVERIFY(QFile::remove(lacking + "/TolvaClient2.exe") && QFile::remove(lacking + "/TolvaServer2.exe"));
    // A folder of the program's name takes its place. The name is there, but it is no file, so it
    // is reported as missing along with the one that was removed.
    QVERIFY(QDir().mkpath(lacking + "/TolvaServer2.exe"));
    QTest::newRow("programs missing") << QStringList{ lacking, out } << QString() << 11
                                      << "programs the updater installs and links on the desktop (all of TolvaServer1.exe, "
                                         "TolvaServer2.exe, TolvaClient1.exe, TolvaClient2.exe, at the top of the folder); "
                                         "every player's updater would refuse the package:\n  TolvaServer2.exe\n  TolvaClient2.exe";
    // Without its slash the pattern is empty.
    QTest::newRow("an empty exclusion") << QStringList{ game, out, "--exclude", "/" } << QString() << 2 << "matches nothing";
    QTest::newRow("a version without a key") << QStringList{ game, out, "--version", "1.0" } << QString() << 2
                                             << "--version, --expires-in, --product and --channel need --secret-key";
    // A part of a version has no leading zero; otherwise 1.02 and 1.2 would be two spellings of
    // one version.
    QTest::newRow("a version that is none") << QStringList{ game, out, "--version", "1.02" } << QString() << 2
                                            << "'1.02' is not a release version";
    QTest::newRow("the cost entry by entry without a previous release") << QStringList{ game, out, "--verbose" } << QString()
                                                                        << 2 << "it needs --previous";
    // A copy of the unsigned release, so that a run that went wrong could not harm the one other
    // tests compare with.
    const QString held = base + "/held";
    QVERIFY(QDir().mkpath(held));
    for (const char *name : { "Tolva.zip", "Tolva.zip.index" })
        QVERIFY(QFile::copy(release + '/' + name, held + '/' + name));
    QTest::newRow("OUT_FOLDER holds a release") << QStringList{ game, held } << QString() << 9
                                                << "already holds a release without a version: give --version, or --replace";

#ifndef Q_OS_WIN
    // Names every updater must unpack to a file of their own.
    const QString notText = gameCopy("not-text");
    // The byte 0xE9 alone is no UTF-8 sequence. The message shows it, like the line break of the
    // second name, as a hexadecimal escape, so each name keeps to one line.
    rawFiles += QFile::encodeName(notText) + "/data/caf\xe9.txt";
    QVERIFY(writeRawFile(rawFiles.last(), "bytes"));
    QVERIFY(writeFile(notText + "/data/levels/two\nlines.txt", "bytes"));
    QTest::newRow("names that are not UTF-8 or hold a line break") << QStringList{ notText, out } << QString() << 12
            << "names that cannot go into a package: each must unpack to a file of its own on every player's machine, "
               "Windows too; rename them, or leave them out with --exclude:\n"
               "  data/caf\\xe9.txt: the name is not valid UTF-8\n"
               "  data/levels/two\\x0alines.txt: the name holds a control character";
    const QString cased = gameCopy("cased");
    // Two files where case counts; unpacked on Windows the second would overwrite the first.
    QVERIFY(writeFile(cased + "/scripts/Readme.txt", "a") && writeFile(cased + "/scripts/README.TXT", "b"));
    QTest::newRow("names that differ in case") << QStringList{ cased, out } << QString() << 12
                                               << "\n  README.TXT, Readme.txt in scripts/: one file on Windows";
    const QString shortName = gameCopy("short-name");
    // Windows can give longfilename.txt a short name made of its first six letters, ~1 and the
    // ending, which is just what the second file is called.
    QVERIFY(writeFile(shortName + "/data/longfilename.txt", "a") && writeFile(shortName + "/data/LONGFI~1.TXT", "b"));
    QTest::newRow("a name that may be another's short name") << QStringList{ shortName, out } << QString() << 12
            << "\n  LONGFI~1.TXT, which may be the short name of longfilename.txt in data/: one file on Windows";
    // Each pair is a name and the reason the message must give for it. The three are ordinary
    // names on other systems.
    for (const auto &[name, why] : { std::pair("a:b.txt", "Windows allows no : in a file name"),
                                     std::pair("notes.", "the name ends in a dot or a space, which Windows drops"),
                                     std::pair("aux.ini", "the name is a device on Windows") }) {
        // The copy is called colon for the name that has one, so the sign does not get into the
        // folder's path. The second character is looked at because aux.ini starts with an a too.
        const QString folder = gameCopy(QStringLiteral("windows-%1").arg(name[0] == 'a' && name[1] == ':' ? "colon" : name));
        QVERIFY(writeFile(folder + "/data/" + name, "x"));
        QTest::newRow(qPrintable(QStringLiteral("a name Windows cannot hold: %1").arg(name)))
                << QStringList{ folder, out } << QString() << 12 << QStringLiteral("\n  data/%1: %2").arg(name, why);
    }

    // Links out of the folder, into the output folder, around in a circle.
    QVERIFY(writeFile(base + "/outside/home.txt", "someone's own"));
    const QString linkedOut = gameCopy("linked-out");
    // The link leads to a file that is not part of the game, and the message must name the link
    // and its target.
    QVERIFY(QFile::link(base + "/outside", linkedOut + "/data/home"));
    QTest::newRow("a link out of FOLDER") << QStringList{ linkedOut, out } << QString() << 13
                                          << "links that lead out of " + linkedOut + ": what they lead to would be published; "
                                             "remove them, or give --follow-links to publish it:\n  data/home leads to "
                                             + QFileInfo(base + "/outside").canonicalFilePath();
    // By its text the output path lies outside the folder. It has to be resolved before the two
    // are compared.
    QVERIFY(QFile::link(inside, base + "/through-a-link"));
    QTest::newRow("OUT_FOLDER inside FOLDER through a link") << QStringList{ inside, base + "/through-a-link/release" }
                                                             << QString() << 10 << "lies inside FOLDER " + inside;
    const QString reaching = gameCopy("reaching");
    QVERIFY(QDir().mkpath(base + "/reached"));
    // The other way round: the output folder is outside, but a link in the game leads to it.
    // Without --follow-links this link would be refused for leading out, so the row gives the
    // option.
    QVERIFY(QFile::link(base + "/reached", reaching + "/data/releases"));
    QTest::newRow("FOLDER reaches OUT_FOLDER through a link it follows")
            << QStringList{ reaching, base + "/reached", "--follow-links" } << QString() << 10
            << reaching + " reaches OUT_FOLDER " + base + "/reached: every release would pack the one before it:\n"
                          "  data/releases leads to " + QFileInfo(base + "/reached").canonicalFilePath();
    const QString circle = gameCopy("circle");
    // The link leads to a folder above it, so following it would go round for ever.
    QVERIFY(QFile::link(circle + "/scripts", circle + "/scripts/group1/again"));
    QTest::newRow("a link to a folder that holds it") << QStringList{ circle, out } << QString() << 3
                                                      << "a folder that holds it: the package would have no end";
#endif

    QTest::newRow("a missing key") << QStringList{ game, out, "--secret-key", base + "/none.key" } << QString() << 5 << "cannot read the secret key";
    QVERIFY(QFile::copy(game + "/TolvaServer1.exe", base + "/no.key"));
    // The mode is set to 600 because the copy has the program's permissions. With wider ones the
    // row would be refused for those, with code 14, and not for the contents.
    QVERIFY(QFile::setPermissions(base + "/no.key", QFile::ReadOwner | QFile::WriteOwner));
    QTest::newRow("a key that is no key") << QStringList{ game, out, "--secret-key", base + "/no.key" } << QString() << 5 << "not a minisign secret key";
    QTest::newRow("a missing previous release") << QStringList{ game, out, "--previous", base } << QString() << 6 << "there is no";

    // The rows above need no working key. Those below are left out where minisign is not
    // installed.
    if (!vendorKey)
        return;
    const std::optional<MinisignTool::KeyPair> key = MinisignTool::generateProtectedKeyPair(base, "protected", "right");
    QVERIFY2(key, qPrintable(MinisignTool::lastError()));
    // With a wrong password the variable is set; in the row below it is not, and the message then
    // names the variable.
    QTest::newRow("a wrong password") << QStringList{ game, out, "--secret-key", key->secretKeyFile } << "wrong" << 5 << "wrong password";
    QTest::newRow("no password") << QStringList{ game, out, "--secret-key", key->secretKeyFile } << QString() << 5 << "TOLVA_PUBLISH_PASSWORD";

#ifndef Q_OS_WIN
    // A secret key others may read or change, whatever the command that signs with it.
    const QString readable = base + "/readable.key";
    QVERIFY(QFile::copy(vendorKey->secretKeyFile, readable));
    // Read and write for the owner, read for the others: mode 644, as the message says.
    QVERIFY(QFile::setPermissions(readable, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString writable = base + "/writable.key";
    QVERIFY(QFile::copy(vendorKey->secretKeyFile, writable));
    // Mode 620: the group may write but not read. The message speaks of changing then.
    QVERIFY(QFile::setPermissions(writable, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup));
    QTest::newRow("a key others may read") << QStringList{ game, out, "--secret-key", readable } << QString() << 14
                                           << "the secret key " + readable + " may be read by other users (mode 644): "
                                              "make it yours alone (chmod 600 " + readable + ")";
    QTest::newRow("a key others may change") << QStringList{ game, out, "--secret-key", writable } << QString() << 14
                                             << "may be read or changed by other users (mode 620)";
#endif

    // Versions: above every release players have, and above the one being replaced.
    const QString versioned = base + "/versioned";
    Publisher::Options versionedOptions;
    // Made with the class, as a release at 2.0 that the rows below try to publish over or after.
    versionedOptions.folder = game;
    versionedOptions.outFolder = versioned;
    versionedOptions.secretKeyFile = vendorKey->secretKeyFile;
    versionedOptions.version = ReleaseVersion::parse("2.0");
    QCOMPARE(Publisher(versionedOptions).run(), Publisher::Status::Published);
    // The start of a command that publishes over that release; each row adds what it tests.
    const QStringList overVersioned = { game, versioned, "--secret-key", vendorKey->secretKeyFile };
    QTest::newRow("a version below the release there") << overVersioned + QStringList{ "--version", "1.10" } << QString() << 8
            << "version 1.10 is not above release 2.0 in " + versioned + ": players who have it would refuse this one";
    // 2.0.0 is the same version as 2.0, and equal is not above.
    QTest::newRow("the version of the release there") << overVersioned + QStringList{ "--version", "2.0.0" } << QString() << 8
                                                      << "version 2.0.0 is not above release 2.0";
    // --replace allows the same version again, not a lower one.
    QTest::newRow("a version below the release there, replacing") << overVersioned + QStringList{ "--version", "1.10", "--replace" }
                                                                  << QString() << 8 << "is not above release 2.0";
    // Without a version there is nothing to compare, so the code is 9, for the folder that is
    // taken, and not 8.
    QTest::newRow("no version over a versioned release") << overVersioned << QString() << 9
                                                         << "already holds release 2.0: give a --version above 2.0, or --replace";
#ifndef Q_OS_WIN
    QTest::newRow("refresh with a key others may read") << QStringList{ "refresh", versioned, "--secret-key", readable,
                                                                         "--expires-in", "1d" } << QString() << 14 << "chmod 600";
#endif
    // Here the release is not in the output folder but named with --previous. The same rule holds
    // for it.
    QTest::newRow("a version below the previous release")
            << QStringList{ game, out, "--secret-key", vendorKey->secretKeyFile, "--version", "1.5", "--previous", versioned }
            << QString() << 8 << "version 1.5 is not above release 2.0 in " + versioned;

    // What the signatures are to state.
    const QStringList signing = { game, out, "--secret-key", vendorKey->secretKeyFile };
    QTest::newRow("a lifetime without a unit") << signing + QStringList{ "--expires-in", "30" } << QString() << 2 << "is not a lifetime";
    QTest::newRow("a lifetime in weeks") << signing + QStringList{ "--expires-in", "4w" } << QString() << 2 << "is not a lifetime";
    QTest::newRow("a lifetime of nothing") << signing + QStringList{ "--expires-in", "0d" } << QString() << 2 << "between 1s and 3650d";
    QTest::newRow("a negative lifetime") << signing + QStringList{ "--expires-in", "-1d" } << QString() << 2 << "is not a lifetime";
    // One day beyond the longest lifetime.
    QTest::newRow("a lifetime past ten years") << signing + QStringList{ "--expires-in", "3651d" } << QString() << 2 << "between 1s and 3650d";
    // The number fits 64 bits, but times 86,400 seconds it does not. The limit has to be checked
    // in a way that the product cannot wrap round to a small value.
    QTest::newRow("a lifetime that overflows") << signing + QStringList{ "--expires-in", "999999999999999999d" } << QString() << 2
                                               << "between 1s and 3650d";
    QTest::newRow("a product with a space") << signing + QStringList{ "--product", "tolva game" } << QString() << 2
                                            << "the product 'tolva game' cannot be used: only letters";
    QTest::newRow("a product with a tab") << signing + QStringList{ "--product", "tolva\tgame" } << QString() << 2 << "only letters";
    // The comment is one line of items, and the text after the break reads like an expiry. A
    // product must not be able to bring in an item of its own.
    QTest::newRow("a product with a line break") << signing + QStringList{ "--product", "tolva\nexpires:9" } << QString() << 2
                                                 << "only letters";
    // An empty value was given, which is not the same as leaving the option out.
    QTest::newRow("an empty product") << signing + QStringList{ "--product", "" } << QString() << 2 << "it is empty";
    QTest::newRow("a channel too long") << signing + QStringList{ "--channel", QString(65, 'c') } << QString() << 2
                                        << "longer than 64 characters";
    QTest::newRow("a channel of other letters") << signing + QStringList{ "--channel", "测试" } << QString() << 2 << "only letters";
    QTest::newRow("items without a key") << QStringList{ game, out, "--expires-in", "30d" } << QString() << 2 << "need --secret-key";

    // Refreshing: only a signed release its signature proves.
    const QString signedRelease = base + "/signed";
    Publisher::Options options;
    // Signed with the vendor's key and without a version; the folders below are made from this
    // release.
    options.folder = game;
    options.outFolder = signedRelease;
    options.secretKeyFile = vendorKey->secretKeyFile;
    QCOMPARE(Publisher(options).run(), Publisher::Status::Published);
    const QString changed = base + "/changed";
    QVERIFY(QDir().mkpath(changed));
    for (const char *name : { "Tolva.zip.index", "Tolva.zip.minisig", "Tolva.zip.index.minisig" })
        QVERIFY(QFile::copy(signedRelease + '/' + name, changed + '/' + name));
    // One bit is turned over, so the size is the same and just the signature can tell. The three
    // files beside the package are unchanged.
    QByteArray package = readFile(signedRelease + "/Tolva.zip");
    package[20] = char(package[20] ^ 1);
    QVERIFY(writeFile(changed + "/Tolva.zip", package));
    const QString otherIndex = base + "/other-index";
    // A second signed release with the same options. Its package stays as it is, and its index is
    // replaced by one with a byte more, so the refresh must check the index as well.
    options.outFolder = otherIndex;
    QCOMPARE(Publisher(options).run(), Publisher::Status::Published);
    QVERIFY(writeFile(otherIndex + "/Tolva.zip.index", readFile(release + "/Tolva.zip.index") + "x"));
    const QString unsignedTimestamp = base + "/untimed";
    QVERIFY(QDir().mkpath(unsignedTimestamp));
    QVERIFY(QFile::copy(signedRelease + "/Tolva.zip", unsignedTimestamp + "/Tolva.zip"));
    // Signed by minisign itself, which can put any text in the trusted comment. This one is valid
    // but has no time that a refresh could keep.
    const std::optional<QByteArray> untimed = MinisignTool::sign(*vendorKey, unsignedTimestamp + "/Tolva.zip",
                                                                 MinisignTool::Form::Prehashed, "file:Tolva.zip");
    QVERIFY(untimed && writeFile(unsignedTimestamp + "/Tolva.zip.minisig", *untimed));

    // A refresh that would go through but for its folder or its key.
    const auto refresh = [&](const QString &folder, const MinisignTool::KeyPair &by) {
        return QStringList{ "refresh", folder, "--secret-key", by.secretKeyFile, "--expires-in", "30d" };
    };
    QTest::newRow("refresh without a lifetime") << QStringList{ "refresh", signedRelease, "--secret-key", vendorKey->secretKeyFile }
                                                << QString() << 2 << "refresh needs --expires-in";
    QTest::newRow("refresh without a key") << QStringList{ "refresh", signedRelease, "--expires-in", "1d" } << QString() << 2
                                           << "refresh needs --secret-key";
    QTest::newRow("refresh with a bad lifetime") << QStringList{ "refresh", signedRelease, "--secret-key", vendorKey->secretKeyFile,
                                                                 "--expires-in", "soon" } << QString() << 2 << "is not a lifetime";
    QTest::newRow("refresh with a bad channel") << refresh(signedRelease, *vendorKey) + QStringList{ "--channel", "a b" }
                                                << QString() << 2 << "only letters";
    // The complete command with the path of the key exchanged, so everything else in it is right.
    QTest::newRow("refresh with a missing key") << refresh(signedRelease, *vendorKey).replaceInStrings(vendorKey->secretKeyFile, base + "/none.key")
                                                << QString() << 5 << "cannot read the secret key";
    QTest::newRow("refresh of a folder without a release") << refresh(base + "/nothing", *vendorKey) << QString() << 7 << "there is no";
    QTest::newRow("refresh of an unsigned release") << refresh(release, *vendorKey) << QString() << 7 << "is not signed";
    // The key may sign, but the release there was signed by another, and the refresh has to prove
    // that signature first.
    QTest::newRow("refresh with another key") << refresh(signedRelease, *otherKey) << QString() << 7
                                              << "does not prove it: wrong key id";
    QTest::newRow("refresh of a changed package") << refresh(changed, *vendorKey) << QString() << 7
                                                  << "does not prove it: bad signature";
    QTest::newRow("refresh of a changed index") << refresh(otherIndex, *vendorKey) << QString() << 7 << "Tolva.zip.index";
    QTest::newRow("refresh of a signature without a time") << refresh(unsignedTimestamp, *vendorKey) << QString() << 7
                                                           << "has no timestamp";
    const QString revoked = base + "/revoked";
    QVERIFY(QDir().mkpath(revoked));
    // The release is signed by the vendor's key, and the list written beside it revokes that key
    // and names the other one.
    for (const char *name : { "Tolva.zip", "Tolva.zip.minisig" })
        QVERIFY(QFile::copy(signedRelease + '/' + name, revoked + '/' + name));
    QVERIFY(writeFile(revoked + "/Tolva.keys", "tolva-keys 1\nversion 2\nrelease " + otherKey->publicKeyLine
                                                  + "\nrevoked " + vendorKey->publicKeyLine + "\n"));
    // The refresh comes with the valid key. What stops it is the signature that is already there.
    QTest::newRow("refresh of a release signed by a revoked key") << refresh(revoked, *otherKey) << QString() << 7
                                                                  << "does not prove it: revoked key";
    // Here the key given is the one the list revokes, so it may not sign, whatever it signed
    // before.
    QTest::newRow("refresh with a key the key list does not name") << refresh(revoked, *vendorKey) << QString() << 7
                                                                   << "is not a release key of";

    // Key lists.
    const QString lists = base + "/lists";
    QVERIFY(QDir().mkpath(lists));
    // A list of version 3, written by hand and without a signature.
    QVERIFY(writeFile(lists + "/Tolva.keys", "tolva-keys 1\nversion 3\nrelease " + vendorKey->publicKeyLine + "\n"));
    const QString a = QString::fromLatin1(vendorKey->publicKeyLine);
    // Correct but for the version when that is 3 or less; with "4" it is the start for the rows
    // that add something wrong.
    const auto keys = [&](const QString &version) {
        return QStringList{ "keys", lists, "--root-key", rootKey->secretKeyFile, "--version", version, "--release-key", a };
    };
    QTest::newRow("keys of the version there") << keys("3") << QString() << 7 << "has version 3: a new key list needs a higher version";
    QTest::newRow("keys of a lower version") << keys("2") << QString() << 7 << "needs a higher version";
    // The first version is 1. 0 is refused as an argument, with code 2, before any list is read.
    QTest::newRow("keys of version 0") << keys("0") << QString() << 2 << "not a whole number from 1 on";
    QTest::newRow("keys of a version that is no number") << keys("4a") << QString() << 2 << "not a whole number";
    QTest::newRow("keys without a version") << QStringList{ "keys", lists, "--root-key", rootKey->secretKeyFile, "--release-key", a }
                                            << QString() << 2 << "keys needs --version";
    QTest::newRow("keys without a release key") << QStringList{ "keys", lists, "--root-key", rootKey->secretKeyFile, "--version", "4" }
                                                << QString() << 2 << "at least one --release-key";
    QTest::newRow("keys with a missing root key") << keys("4").replaceInStrings(rootKey->secretKeyFile, base + "/none.key")
                                                  << QString() << 5 << "cannot read the secret key";
    QTest::newRow("keys with a key that is no key") << keys("4") + QStringList{ "--release-key", "RWnothing" } << QString() << 2
                                                    << "is neither a public key nor a public key file";
    // The key is named once by its line and once by its file. The two are compared as keys, so the
    // different form does not hide it.
    QTest::newRow("keys naming a key twice") << keys("4") + QStringList{ "--revoke", vendorKey->publicKeyFile } << QString() << 2
                                             << "is named twice";
    // The root key vouches for the list, so it cannot be one of the keys listed in it.
    QTest::newRow("keys naming the root key for releases") << keys("4") + QStringList{ "--release-key", rootKey->publicKeyFile }
                                                           << QString() << 2 << "the root key, which signs key lists only";
    QTest::newRow("keys with a floor that is no time") << keys("4") + QStringList{ "--lower-timestamp-floor", "yesterday" }
                                                       << QString() << 2 << "is not a Unix time";
#ifndef Q_OS_WIN
    const QString readableRoot = base + "/readable-root.key";
    QVERIFY(QFile::copy(rootKey->secretKeyFile, readableRoot));
    // Mode 604: the root key is held to the same rule as the keys that sign releases.
    QVERIFY(QFile::setPermissions(readableRoot, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QTest::newRow("keys with a root key others may read") << keys("4").replaceInStrings(rootKey->secretKeyFile, readableRoot)
                                                          << QString() << 14 << "may be read by other users (mode 604)";
#endif
    const QString brokenList = base + "/broken-list";
    QVERIFY(QDir().mkpath(brokenList));
    // A first line of another number than the lists above have. The version in such a list is not
    // known, so the command cannot tell whether 4 is higher, and does not overwrite it.
    QVERIFY(writeFile(brokenList + "/Tolva.keys", "tolva-keys 2\n"));
    QTest::newRow("keys over a list it cannot read") << keys("4").replaceInStrings(lists, brokenList) << QString() << 7
                                                     << "remove it to start afresh";
}

void tst_Publisher::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set where the tests are run would otherwise change what the rows about passwords
    // meet.
    environment.remove("TOLVA_PUBLISH_PASSWORD");
    // Null leaves the variable out. An empty string would set it, which is a different case for
    // the tool.
    if (!password.isNull())
        environment.insert("TOLVA_PUBLISH_PASSWORD", password);
    // Whatever the command, the folders it was given stay as they were.
    const QString base = scratch.filePath("refusals");
    // Taken after the table has been filled, so what refusals_data() made is part of it.
    const QMap<QString, QString> before = listing(base);
    const ProcessResult run = runTool(arguments, environment);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.errorOutput.contains(message), qPrintable(run.errorOutput));
    // Each refusal comes as a message of the tool's own, not as that of a library or the shell.
    QVERIFY2(run.errorOutput.startsWith("tolva-publish: "), qPrintable(run.errorOutput));
    // Sizes and times are compared, so a file written again with the same contents counts as a
    // change.
    QCOMPARE(listing(base), before);
    QVERIFY(!QFileInfo::exists(base + "/out/Tolva.zip"));
}

// A run that fails while writing (here: the file size limit, as on a full disk) leaves the
// release that was there before, whole, and nothing of its own.
void tst_Publisher::failedRunLeavesOutputAlone()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no file size limit to make writes fail");
#endif
    const QString out = scratch.filePath("kept");
    QCOMPARE(publish(game, out), Publisher::Status::Published);
    // Other contents than the release there, so a replaced package could not go unnoticed.
    const QString next = scratch.filePath("kept-next");
    QVERIFY(copyTree(game, next, false));
    QVERIFY(GameFolder::makeNextVersion(next, SmallGame));
    // The hashes of the release that has to survive.
    const QMap<QString, QByteArray> before = tree(out);

    // An ignored SIGXFSZ is inherited: a write past the limit then fails instead of killing.
    QProcess shell;
    // The limit is 2048 blocks, 1 or 2 MiB depending on the shell's block size, and one asset
    // alone has 3 MiB. exec puts the tool in the shell's place, with the limit and the ignored
    // signal, so the exit code is the tool's own. The program is passed as $0 and its arguments as
    // $@, so their paths need no quoting.
    shell.start("sh", { "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\"", TOLVA_PUBLISH_PROGRAM, next, out,
                        "--replace" });
    QVERIFY(shell.waitForFinished(120000));
    // 4 is the code for output that cannot be written. Had the signal killed the tool, there would
    // be no such code.
    QCOMPARE(shell.exitCode(), 4);
    QVERIFY2(shell.readAllStandardError().contains("cannot write"), "the reason is the write");
    QCOMPARE(tree(out), before);
    // The listing takes in hidden names and folders too, where a temporary file would show that
    // tree() cannot tell apart by purpose.
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({ "Tolva.zip", "Tolva.zip.index" }));
}

// Needs no display: the main function made here uses a QCoreApplication. The moc output follows
// because the class is declared in this source.
QTEST_GUILESS_MAIN(tst_Publisher)
#include "tst_publisher.moc"
