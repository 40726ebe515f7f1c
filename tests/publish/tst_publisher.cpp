#include "gamefolder.h"
#include "minisigntool.h"
#include "testfiles.h"

#include "chunking/chunkindex.h"
#include "install/packagecheck.h"
#include "install/zipextract.h"
#include "publish/publisher.h"
#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>
#include <zlib.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif
#include <utime.h>

namespace {

// Every file below root by its relative path, with its contents' hash.
QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path),
                     QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
    }
    return files;
}

bool copyTree(const QString &from, const QString &to, bool reversed)
{
    QStringList paths;
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(from).relativeFilePath(it.next()));
    std::sort(paths.begin(), paths.end());
    if (reversed)
        std::reverse(paths.begin(), paths.end());
    for (const QString &path : qAsConst(paths)) {
        QDir().mkpath(QFileInfo(to + '/' + path).path());
        if (!QFile::copy(from + '/' + path, to + '/' + path))
            return false;
    }
    return true;
}

Publisher::Status publish(const QString &folder, const QString &out, QString *error = nullptr,
                          const QString &previous = QString(), std::optional<UpdateCost> *cost = nullptr)
{
    Publisher::Options options;
    options.folder = folder;
    options.outFolder = out;
    options.previousFolder = previous;
    Publisher publisher(options);
    const Publisher::Status status = publisher.run();
    if (error)
        *error = publisher.errorString();
    if (cost)
        *cost = publisher.cost();
    return status;
}

struct ProcessResult
{
    int exitCode = -1;
    QString errorOutput;
    QString output;
};

ProcessResult runTool(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TOLVA_PUBLISH_PROGRAM), arguments);
    process.closeWriteChannel();
    ProcessResult result;
    if (!process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.errorOutput = QString::fromLocal8Bit(process.readAllStandardError());
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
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
    if (!verdict.isOk()) {
        qWarning().noquote() << verdict.debugLine();
        return false;
    }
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

const GameFolder::Shape SmallGame = [] {
    GameFolder::Shape shape;
    shape.assetSize = 3 * 1024 * 1024;
    shape.smallFiles = 30;
    return shape;
}();

} // namespace

class tst_Publisher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameFolderSameBytes();
    void archiversReadThePackage();
    void indexDescribesThePackage();
    void signaturesPassMinisign_data();
    void signaturesPassMinisign();
    void previousReleaseCost();
    void refusals_data();
    void refusals();
    void failedRunLeavesOutputAlone();

private:
    QTemporaryDir scratch;
    QString game;
    QString release;
};

void tst_Publisher::initTestCase()
{
    QVERIFY(scratch.isValid());
    game = scratch.filePath("game");
    QVERIFY(GameFolder::writeFirstVersion(game, SmallGame));
    QVERIFY(QDir().mkpath(game + "/empty folder"));
    release = scratch.filePath("release");
    QString error;
    QCOMPARE(publish(game, release, &error), Publisher::Status::Published);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Whatever the order the files were made in and whatever their times, the same contents give
// the same package and index.
void tst_Publisher::sameFolderSameBytes()
{
    const QString again = scratch.filePath("again");
    QCOMPARE(publish(game, again), Publisher::Status::Published);

    const QString copy = scratch.filePath("copy");
    QVERIFY(copyTree(game, copy, true));
    QVERIFY(QDir().mkpath(copy + "/empty folder"));
    for (const char *program : { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" })
        QFile::setPermissions(copy + '/' + program, QFile::permissions(game + '/' + program));
    QDirIterator it(copy, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        utimbuf times{ 1234567890, 1234567890 };
        QCOMPARE(utime(path.constData(), &times), 0);
    }
    const QString touched = scratch.filePath("touched");
    QCOMPARE(publish(copy, touched), Publisher::Status::Published);

    for (const char *name : { "Tolva.zip", "Tolva.zip.index" }) {
        const QByteArray first = readFile(release + '/' + name);
        QVERIFY(!first.isEmpty());
        QVERIFY2(readFile(again + '/' + name) == first, name);
        QVERIFY2(readFile(touched + '/' + name) == first, name);
    }
    QVERIFY(QDir(release).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            == QStringList({ "Tolva.zip", "Tolva.zip.index" }));

    // An output folder inside the installation is left out of the package.
    const QString inside = copy + "/release";
    QCOMPARE(publish(copy, inside), Publisher::Status::Published);
    QCOMPARE(publish(copy, inside), Publisher::Status::Published);
    QVERIFY(readFile(inside + "/Tolva.zip") == readFile(release + "/Tolva.zip"));
}

void tst_Publisher::archiversReadThePackage()
{
    const QString package = release + "/Tolva.zip";
    const QMap<QString, QByteArray> expected = tree(game);

    if (!QStandardPaths::findExecutable("unzip").isEmpty()) {
        QProcess unzip;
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
        QVERIFY(QFileInfo(target + "/empty folder").isDir());
        QVERIFY(QFileInfo(target + "/TolvaServer1.exe").isExecutable());
    }

    // libzip, with every entry's CRC-32 checked while it is read.
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    QVERIFY2(archive, qPrintable(QString::number(error)));
    QMap<QString, QByteArray> read;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        QCOMPARE(zip_stat_index(archive, zip_uint64_t(i), 0, &stat), 0);
        if (QByteArray(stat.name).endsWith('/'))
            continue;
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        QVERIFY(file);
        QByteArray contents(int(stat.size), Qt::Uninitialized);
        QCOMPARE(zip_fread(file, contents.data(), stat.size), zip_int64_t(stat.size));
        char more;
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
    QVERIFY(index->describesPackage(package.size(), index->directoryOffset, package.mid(int(index->directoryOffset))));
    QCOMPARE(index->entries.size(), SmallGame.randomAssets + SmallGame.recordAssets);

    bool sawDeflated = false;
    bool sawStored = false;
    for (const IndexedEntry &entry : index->entries) {
        const QByteArray contents = readFile(game + '/' + QString::fromUtf8(entry.name));
        QCOMPARE(entry.uncompressedSize, qint64(contents.size()));
        QVERIFY(entry.chunks.size() > 10);
        qint64 unpacked = 0;
        for (const IndexedChunk &chunk : entry.chunks) {
            const QByteArray bytes = package.mid(int(chunk.offset), int(chunk.length));
            QVERIFY(ChunkIndex::hash(bytes) == chunk.hash);
            const QByteArray original = contents.mid(int(unpacked), int(chunk.uncompressedLength));
            if (entry.method == IndexedEntry::Stored) {
                QVERIFY(bytes == original);
            } else {
                z_stream stream {};
                QCOMPARE(inflateInit2(&stream, -MAX_WBITS), Z_OK);
                QByteArray out(int(chunk.uncompressedLength) + 16, '\0');
                stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
                stream.avail_in = uInt(bytes.size());
                stream.next_out = reinterpret_cast<Bytef *>(out.data());
                stream.avail_out = uInt(out.size());
                const int result = inflate(&stream, Z_SYNC_FLUSH);
                QVERIFY(result == Z_OK || result == Z_STREAM_END);
                QCOMPARE(stream.avail_in, uInt(0));
                out.truncate(out.size() - int(stream.avail_out));
                inflateEnd(&stream);
                QVERIFY(out == original);
            }
            unpacked += chunk.uncompressedLength;
        }
        sawDeflated |= entry.method == IndexedEntry::Deflated;
        sawStored |= entry.method == IndexedEntry::Stored;
        QVERIFY2(entry.name.startsWith("data/levels") == (entry.method == IndexedEntry::Deflated), entry.name.constData());
    }
    QVERIFY(sawDeflated && sawStored);
}

void tst_Publisher::signaturesPassMinisign_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("without a password") << QByteArray();
    QTest::newRow("with a password") << QByteArray("correct horse 电池");
}

void tst_Publisher::signaturesPassMinisign()
{
    QFETCH(QByteArray, password);
#ifdef TOLVA_PUBLISH_TEST_KEYS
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
    environment.insert("TOLVA_PUBLISH_PASSWORD", QString::fromUtf8(password));
    const QString out = scratch.filePath("signed-" + QString::number(password.size()));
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
    QVERIFY(readFile(out + "/Tolva.zip") == readFile(release + "/Tolva.zip"));
}

// The cost printed for a player: with the index a fraction of what entry by entry fetches.
void tst_Publisher::previousReleaseCost()
{
    const QString next = scratch.filePath("game-next");
    QVERIFY(copyTree(game, next, false));
    QVERIFY(GameFolder::makeNextVersion(next, SmallGame));
    const QString out = scratch.filePath("release-next");
    QString error;
    std::optional<UpdateCost> cost;
    QCOMPARE(publish(next, out, &error, release, &cost), Publisher::Status::Published);
    QVERIFY2(cost, qPrintable(error));
    QCOMPARE(cost->packageSize, QFileInfo(out + "/Tolva.zip").size());
    QVERIFY2(cost->bytesFetchedPerEntry > cost->packageSize / 2, qPrintable(QString::number(cost->bytesFetchedPerEntry)));
    QVERIFY2(cost->bytesFetched < cost->packageSize / 5, qPrintable(QString::number(cost->bytesFetched)));
    QVERIFY(cost->requests >= 3);

    // The same from the command, publishing over the previous release in its own folder.
    const QString rolling = scratch.filePath("rolling");
    QCOMPARE(publish(game, rolling), Publisher::Status::Published);
    const ProcessResult run = runTool({ next, rolling, "--previous", rolling });
    QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(run.output.contains(QStringLiteral("fetches %1 bytes").arg(cost->bytesFetched)), qPrintable(run.output));
    QVERIFY(readFile(rolling + "/Tolva.zip") == readFile(out + "/Tolva.zip"));
}

void tst_Publisher::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString base = scratch.filePath("refusals");
    QDir().mkpath(base);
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
    QCOMPARE(mkfifo(QFile::encodeName(piped + "/scripts/pipe").constData(), 0644), 0);
    QTest::newRow("a pipe") << QStringList{ piped, out } << QString() << 3 << "neither a file nor a folder";
#endif

    QFile blocker(base + "/blocker");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::newRow("a file for OUT_FOLDER") << QStringList{ game, base + "/blocker" } << QString() << 4 << "cannot create the folder";
    QTest::newRow("OUT_FOLDER below a file") << QStringList{ game, base + "/blocker/out" } << QString() << 4 << "cannot create the folder";
    QTest::newRow("OUT_FOLDER the same as FOLDER") << QStringList{ game, game } << QString() << 2 << "another folder than FOLDER";

    QTest::newRow("a missing key") << QStringList{ game, out, "--secret-key", base + "/none.key" } << QString() << 5 << "cannot read the secret key";
    QTest::newRow("a key that is no key") << QStringList{ game, out, "--secret-key", game + "/TolvaServer1.exe" } << QString() << 5 << "not a minisign secret key";
    QTest::newRow("a missing previous release") << QStringList{ game, out, "--previous", base } << QString() << 6 << "there is no";

#ifdef TOLVA_PUBLISH_TEST_KEYS
    {
        const std::optional<MinisignTool::KeyPair> key = configuredKeyPair(QStringLiteral("protected"));
#else
    if (MinisignTool::available()) {
        const std::optional<MinisignTool::KeyPair> key = MinisignTool::generateProtectedKeyPair(base, "protected", "right");
        QVERIFY2(key, qPrintable(MinisignTool::lastError()));
#endif
        QTest::newRow("a wrong password") << QStringList{ game, out, "--secret-key", key->secretKeyFile } << "wrong" << 5 << "wrong password";
        QTest::newRow("no password") << QStringList{ game, out, "--secret-key", key->secretKeyFile } << QString() << 5 << "TOLVA_PUBLISH_PASSWORD";
    }
}

void tst_Publisher::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("TOLVA_PUBLISH_PASSWORD");
    if (!password.isNull())
        environment.insert("TOLVA_PUBLISH_PASSWORD", password);
    const ProcessResult run = runTool(arguments, environment);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.errorOutput.contains(message), qPrintable(run.errorOutput));
    QVERIFY2(run.errorOutput.startsWith("tolva-publish: "), qPrintable(run.errorOutput));
    QVERIFY(!QFileInfo::exists(scratch.filePath("refusals/out/Tolva.zip")));
}

// A run that fails while writing (here: the file size limit, as on a full disk) leaves the
// release that was there before, whole, and nothing of its own.
void tst_Publisher::failedRunLeavesOutputAlone()
{
#ifdef Q_OS_WIN
    QSKIP("needs a POSIX shell and a file size limit");
#endif
    const QString out = scratch.filePath("kept");
    QCOMPARE(publish(game, out), Publisher::Status::Published);
    const QString next = scratch.filePath("kept-next");
    QVERIFY(copyTree(game, next, false));
    QVERIFY(GameFolder::makeNextVersion(next, SmallGame));
    const QMap<QString, QByteArray> before = tree(out);

    // An ignored SIGXFSZ is inherited: a write past the limit then fails instead of killing.
    QProcess shell;
    shell.start("sh", { "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\"", TOLVA_PUBLISH_PROGRAM, next, out });
    QVERIFY(shell.waitForFinished(120000));
    QCOMPARE(shell.exitCode(), 4);
    QVERIFY2(shell.readAllStandardError().contains("cannot write"), "the reason is the write");
    QCOMPARE(tree(out), before);
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({ "Tolva.zip", "Tolva.zip.index" }));
}

QTEST_GUILESS_MAIN(tst_Publisher)
#include "tst_publisher.moc"
