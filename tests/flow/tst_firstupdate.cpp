#include "flow/updateflow.h"
#include "../install/installfixture.h"
#include "cuttingproxy.h"
#include "flowundertest.h"
#include "gamefolder.h"
#include "messagecapture.h"
#include "minisigntool.h"
#include "publishfolder.h"
#include "releaseserver.h"
#include "testfiles.h"

#include "chunking/chunkindex.h"
#include "log/supportlog.h"
#include "publish/keylistpublisher.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The first update after a whole download, as every new player makes it: a game-like
// installation published by the publishing tool and served by nginx (see ReleaseServer),
// installed by a whole download, then updated to the next release. The whole download keeps
// the package's chunk index beside it, so that the update fetches only the chunks that changed,
// as it does after an update from the previous package; an index that does not prove to be the
// installed package's own is not kept, and a server without an index costs one request more
// than before.
namespace {

enum class Signing { None, Key, RootKeys };
// What the server has beside the first release.
enum class Served {
    Published,
    NoIndex,
    IndexOfAnotherPackage,       // published for a package of the same size, signed with the key
    IndexSignatureOfAnotherFile,
    IndexOfAnotherHash,          // the package's directory, but another package's hash; signed
    PackageSignatureOfAnotherFile,
    NoRanges,
};
enum class Trouble {
    None,
    PackageChanges, // the server has the next release after a break: the download starts over
    ClosedAndResumed, // the window is closed during the download; the next run resumes it
    // The first release's package, damaged on disk since, and its index are in the temporary
    // folder: the update from it to the next release falls back to the whole download.
    FallBack,
};
enum class Kept { First, Second, None }; // the index beside the package after the whole download

// Requests for the package's chunk index and its signature.
int indexRequests(const QStringList &log)
{
    return log.filter(QRegularExpression(QStringLiteral(" /Tolva\\.zip\\.index(\\.minisig)?$"))).size();
}

qint64 bytesSent(const QStringList &log)
{
    qint64 sent = 0;
    for (const QString &line : log)
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    return sent;
}

} // namespace

Q_DECLARE_METATYPE(Signing)
Q_DECLARE_METATYPE(Served)
Q_DECLARE_METATYPE(Trouble)
Q_DECLARE_METATYPE(Kept)

class tst_FirstUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstUpdateAfterAWholeDownload_data();
    void firstUpdateAfterAWholeDownload();
    void hostWithoutRanges_data();
    void hostWithoutRanges();

private:
    QString release(Signing signing, int number) const;
    bool serve(const QString &served, Signing signing, int number, Served what) const;
    bool writeIndexOfAnotherHash(const QString &index) const;
    bool writeDamagedFirstRelease(Signing signing, const QString &package) const;
    std::unique_ptr<FlowUnderTest> newFlow(Signing signing, const QString &url, QList<int> retryDelays);
    FileTree installedGame() const;

    QTemporaryDir scratch;
    QString game;
    QString gameNext;
    std::optional<MinisignTool::KeyPair> vendorKey;
    std::optional<MinisignTool::KeyPair> rootKey;
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MessageCapture> log;
    UpdateSettings settings;
};

// Releases 1 and 2 of the game, unsigned and signed, and a release 1 with one byte of a stored
// asset changed: another package of the same size, whose index names another directory.
void tst_FirstUpdate::initTestCase()
{
    if (!ReleaseServer::available())
        QSKIP("nginx is not installed (scripts/install-deps installs it)");
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
    QVERIFY(scratch.isValid());
    GameFolder::Shape shape;
    shape.assetSize = 8 * 1024 * 1024;
    shape.editsPerAsset = 4;
    shape.smallFiles = 50;
    game = scratch.filePath("game");
    gameNext = scratch.filePath("game-next");
    const QString gameOther = scratch.filePath("game-other");
    QVERIFY(GameFolder::writeFirstVersion(game, shape));
    QVERIFY(copyFolder(game, gameNext));
    QVERIFY(GameFolder::makeNextVersion(gameNext, shape));
    QVERIFY(copyFolder(game, gameOther));
    QFile asset(gameOther + "/data/textures0.pak");
    QVERIFY(asset.open(QIODevice::ReadWrite) && asset.seek(asset.size() / 2));
    const char flipped = char(asset.peek(1).at(0) ^ 0x01);
    QVERIFY(asset.write(&flipped, 1) == 1);
    asset.close();

    vendorKey = MinisignTool::generateKeyPair(scratch.path(), "vendor");
    rootKey = MinisignTool::generateKeyPair(scratch.path(), "root");
    QVERIFY2(vendorKey && rootKey, qPrintable(MinisignTool::lastError()));
    for (const QString &suffix : { QString(), QStringLiteral("-signed") }) {
        const QString secretKey = suffix.isEmpty() ? QString() : vendorKey->secretKeyFile;
        QVERIFY(publishFolder(game, scratch.filePath("v1" + suffix), secretKey));
        QVERIFY(publishFolder(gameNext, scratch.filePath("v2" + suffix), secretKey));
        QVERIFY(publishFolder(gameOther, scratch.filePath("other" + suffix), secretKey));
    }
    QCOMPARE(QFileInfo(scratch.filePath("other/Tolva.zip")).size(), QFileInfo(scratch.filePath("v1/Tolva.zip")).size());

    KeyListPublisher::Options keys;
    keys.outFolder = scratch.filePath("keys");
    keys.rootKeyFile = rootKey->secretKeyFile;
    keys.version = 1;
    keys.releaseKeys = QStringList{ vendorKey->publicKeyFile };
    KeyListPublisher list(keys);
    QVERIFY2(list.run() == KeyListPublisher::Status::Published, qPrintable(list.errorString()));
}

void tst_FirstUpdate::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    log = std::make_unique<MessageCapture>();
}

void tst_FirstUpdate::cleanup()
{
    log.reset();
    sandbox.reset();
}

QString tst_FirstUpdate::release(Signing signing, int number) const
{
    return scratch.filePath(QStringLiteral("%1%2").arg(number == 1 ? "v1" : number == 2 ? "v2" : "other",
                                                        signing == Signing::None ? "" : "-signed"));
}

// Puts release number (0: the other package) into the served folder, over what is there, with
// what the row has beside it; with root keys the key list too.
bool tst_FirstUpdate::serve(const QString &served, Signing signing, int number, Served what) const
{
    if (!copyFolder(release(signing, number), served))
        return false;
    if (signing == Signing::RootKeys && !copyFolder(scratch.filePath("keys"), served))
        return false;
    const QString index = served + "/Tolva.zip.index";
    switch (what) {
    case Served::Published:
    case Served::NoRanges:
        return true;
    case Served::NoIndex:
        return QFile::remove(index) && (signing == Signing::None || QFile::remove(index + ".minisig"));
    case Served::IndexOfAnotherPackage:
        return copyFolder(release(signing, 0), served + "/other")
                && writeFile(index, readFile(served + "/other/Tolva.zip.index"))
                && (signing == Signing::None
                    || writeFile(index + ".minisig", readFile(served + "/other/Tolva.zip.index.minisig")));
    case Served::IndexSignatureOfAnotherFile:
        return writeFile(index + ".minisig", readFile(served + "/Tolva.zip.minisig"));
    case Served::IndexOfAnotherHash:
        return writeIndexOfAnotherHash(index);
    case Served::PackageSignatureOfAnotherFile:
        return writeFile(served + "/Tolva.zip.minisig", readFile(index + ".minisig"));
    }
    return false;
}

// The index with one bit of the package's hash flipped, signed again by the vendor: all that
// tells it from the package's own is that hash.
bool tst_FirstUpdate::writeIndexOfAnotherHash(const QString &index) const
{
    std::optional<ChunkIndex> parsed = ChunkIndex::parse(readFile(index));
    if (!parsed)
        return false;
    parsed->packageHash[0] ^= 0x01;
    if (!writeFile(index, parsed->serialize()))
        return false;
    const std::optional<QByteArray> signature = MinisignTool::sign(*vendorKey, index, MinisignTool::Form::Prehashed);
    return signature && writeFile(index + ".minisig", *signature);
}

// The first release's package with one byte of a stored asset's data flipped, and its index.
bool tst_FirstUpdate::writeDamagedFirstRelease(Signing signing, const QString &package) const
{
    QByteArray bytes = readFile(release(signing, 1) + "/Tolva.zip");
    const QByteArray index = readFile(release(signing, 1) + "/Tolva.zip.index");
    const std::optional<ChunkIndex> parsed = ChunkIndex::parse(index);
    const IndexedEntry *asset = parsed ? parsed->entry("data/textures0.pak") : nullptr;
    if (!asset || asset->method != IndexedEntry::Stored)
        return false;
    const qint64 at = asset->dataOffset + asset->compressedSize / 2;
    bytes[int(at)] = char(bytes.at(int(at)) ^ 0x01);
    return writeFile(package, bytes) && writeFile(package + ".index", index);
}

std::unique_ptr<FlowUnderTest> tst_FirstUpdate::newFlow(Signing signing, const QString &url, QList<int> retryDelays)
{
    settings.packageUrl = url;
    settings.retryDelaysMs = retryDelays;
    if (signing == Signing::Key)
        settings.publicKey = QString::fromLatin1(vendorKey->publicKeyLine);
    if (signing == Signing::RootKeys)
        settings.rootKeys = QStringList{ QString::fromLatin1(rootKey->publicKeyLine) };
    return std::make_unique<FlowUnderTest>(settings);
}

// The installation but for what a key records beside it: the signed time, the key list's version.
FileTree tst_FirstUpdate::installedGame() const
{
    FileTree tree = installedTree(settings.installFolder);
    tree.remove(QStringLiteral(".package-timestamp"));
    tree.remove(QStringLiteral(".keys-version"));
    return tree;
}

void tst_FirstUpdate::firstUpdateAfterAWholeDownload_data()
{
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<Served>("served");
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<Kept>("kept");
    // Requests for the index and its signature during the whole download: one fetch, or two
    // where the first brought an index that names another package, or none at all.
    QTest::addColumn<int>("indexFetched");

    QTest::newRow("without a key") << Signing::None << Served::Published << Trouble::None << Kept::First << 1;
    QTest::newRow("with a key") << Signing::Key << Served::Published << Trouble::None << Kept::First << 2;
    QTest::newRow("with root keys") << Signing::RootKeys << Served::Published << Trouble::None << Kept::First << 2;
    QTest::newRow("a server without ranges") << Signing::None << Served::NoRanges << Trouble::None << Kept::First << 1;
    QTest::newRow("no index on the server: one request more")
            << Signing::None << Served::NoIndex << Trouble::None << Kept::None << 1;
    QTest::newRow("no index on the server, with a key")
            << Signing::Key << Served::NoIndex << Trouble::None << Kept::None << 1;
    QTest::newRow("the index of another package of the same size")
            << Signing::None << Served::IndexOfAnotherPackage << Trouble::None << Kept::None << 2;
    QTest::newRow("the signed index of another package of the same size")
            << Signing::Key << Served::IndexOfAnotherPackage << Trouble::None << Kept::None << 4;
    QTest::newRow("an index signature that fails")
            << Signing::Key << Served::IndexSignatureOfAnotherFile << Trouble::None << Kept::None << 4;
    QTest::newRow("a signed index of the package's directory and another package's hash")
            << Signing::Key << Served::IndexOfAnotherHash << Trouble::None << Kept::None << 4;
    QTest::newRow("a package its signature refuses: nothing kept")
            << Signing::Key << Served::PackageSignatureOfAnotherFile << Trouble::None << Kept::None << 2;
    QTest::newRow("the download starts over: the new package's index")
            << Signing::None << Served::Published << Trouble::PackageChanges << Kept::Second << 2;
    QTest::newRow("the download starts over, with a key")
            << Signing::Key << Served::Published << Trouble::PackageChanges << Kept::Second << 4;
    QTest::newRow("closed during the download, resumed by the next run")
            << Signing::None << Served::Published << Trouble::ClosedAndResumed << Kept::First << 2;
    // The update from the previous package asks for the index too.
    QTest::newRow("a fall-back to the whole download keeps the new index")
            << Signing::None << Served::Published << Trouble::FallBack << Kept::Second << 2;
    QTest::newRow("a fall-back to the whole download keeps the new index, with a key")
            << Signing::Key << Served::Published << Trouble::FallBack << Kept::Second << 4;
    QTest::newRow("a fall-back, and an index of another package: the previous index goes")
            << Signing::None << Served::IndexOfAnotherPackage << Trouble::FallBack << Kept::None << 3;
}

void tst_FirstUpdate::firstUpdateAfterAWholeDownload()
{
    QFETCH(Signing, signing);
    QFETCH(Served, served);
    QFETCH(Trouble, trouble);
    QFETCH(Kept, kept);
    QFETCH(int, indexFetched);

    QTemporaryDir www;
    QVERIFY(serve(www.path(), signing, trouble == Trouble::FallBack ? 2 : 1, served));
    ReleaseServer server;
    server.setRangesRefused(served == Served::NoRanges);
    QVERIFY2(server.start(www.path()), qPrintable(server.errorString()));
    // The first connection for the package breaks at half of it; the others pass whole.
    const qint64 packageSize = QFileInfo(www.filePath("Tolva.zip")).size();
    const bool breaks = trouble == Trouble::PackageChanges || trouble == Trouble::ClosedAndResumed;
    CuttingProxy proxy(server.port(), { breaks ? packageSize / 2 : -1 });
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(proxy.serverPort());

    settings = sandboxedSettings(sandbox->path(), url);
    const QString package = settings.tempFolder + "/Tolva.zip";
    const QString keptIndex = package + ".index";
    if (trouble == Trouble::FallBack)
        QVERIFY(writeDamagedFirstRelease(signing, package));
    // A break waits long enough for the server to have changed, or for the window to close.
    std::unique_ptr<FlowUnderTest> flow = newFlow(signing, url, { trouble == Trouble::ClosedAndResumed ? 60000 : 3000 });
    auto indexEnded = std::make_unique<QSignalSpy>(flow.get(), &UpdateFlow::downloadIndexEnded);
    flow->start();
    if (breaks) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->pending.count(), 1, 20000);
        // The first release's index has come (and its signature).
        QTRY_COMPARE_WITH_TIMEOUT(indexRequests(server.accessLog()), trouble == Trouble::PackageChanges ? indexFetched / 2 : 1, 5000);
    }
    if (trouble == Trouble::PackageChanges)
        QVERIFY(serve(www.path(), signing, 2, served));
    if (trouble == Trouble::ClosedAndResumed) {
        QVERIFY(flow->close());
        flow.reset();
        QVERIFY(QFileInfo::exists(package + ".part"));
        QVERIFY2(!QFileInfo::exists(package + ".index.part") && !QFileInfo::exists(keptIndex),
                 "nothing is left of an index that was not kept");
        flow = newFlow(signing, url, {});
        indexEnded = std::make_unique<QSignalSpy>(flow.get(), &UpdateFlow::downloadIndexEnded);
        flow->start();
    }
    if (served == Served::PackageSignatureOfAnotherFile) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(indexRequests(server.accessLog()), indexFetched, 5000);
        flow.reset();
        QCOMPARE(indexEnded->count(), 0);
        QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden), QStringList());
        return;
    }
    QTRY_VERIFY2_WITH_TIMEOUT(flow->finished.count() == 1, qPrintable(log->debugLines().join('\n')), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(indexEnded->count(), 1, 10000);

    const int installed = trouble == Trouble::PackageChanges || trouble == Trouble::FallBack ? 2 : 1;
    QCOMPARE(readFile(package), readFile(release(signing, installed) + "/Tolva.zip"));
    QCOMPARE(installedGame(), readTree(installed == 2 ? gameNext : game));
    QCOMPARE(indexEnded->first().first().toBool(), kept != Kept::None);
    QCOMPARE(readFile(keptIndex), kept == Kept::None ? QByteArray("<missing>")
                                                     : readFile(release(signing, installed) + "/Tolva.zip.index"));
    QVERIFY(!QFileInfo::exists(package + ".index.part"));
    QStringList requests = server.accessLog();
    QCOMPARE(indexRequests(requests), indexFetched);
    if (served == Served::NoIndex)
        QCOMPARE(requests.filter(QRegularExpression(QStringLiteral("^404 "))).size(), 1);
    // Quietly: the debug lines of any whole download that succeeds.
    const QStringList lines = log->debugLines();
    QCOMPARE(lines.mid(lines.indexOf(QStringLiteral("Download finished.")) + 1, 1), QStringList{ "Zip ret:  0" });
    if (!breaks)
        QCOMPARE(lines, (QStringList{ "Finished", "Download finished.", "Zip ret:  0" }));
    if (installed == 2)
        return;

    // The next release, by an update from the package the whole download left.
    flow.reset();
    log->clear();
    QVERIFY(serve(www.path(), signing, 2, served));
    flow = newFlow(signing, url, {});
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 30000);
    const QByteArray next = readFile(release(signing, 2) + "/Tolva.zip");
    QCOMPARE(readFile(package), next);
    QCOMPARE(installedGame(), readTree(gameNext));
    requests = server.accessLog().mid(requests.size());
    const double share = double(bytesSent(requests)) / double(next.size());
    qInfo("the update fetched %lld of %d bytes (%.1f %%) in %d requests", bytesSent(requests), next.size(),
          100 * share, int(requests.size()));
    if (kept == Kept::First && served != Served::NoRanges) {
        // As after an update from the previous package: the chunks that changed, and the index.
        QVERIFY2(share < 0.08, qPrintable(QString::number(share)));
        QCOMPARE(readFile(keptIndex), readFile(release(signing, 2) + "/Tolva.zip.index"));
    }
    if (served == Served::NoIndex) // asked for once, by the update from the previous package
        QCOMPARE(requests.filter(QRegularExpression(QStringLiteral("^404 "))).size(), 1);
}

void tst_FirstUpdate::hostWithoutRanges_data()
{
    QTest::addColumn<bool>("previousPackage");
    QTest::newRow("the update from the previous package") << true;
    QTest::newRow("a first installation") << false;
}

// A host that answers every range request with the whole file (nginx with max_ranges 0, see
// ReleaseServer). The first range request of the run (the update from the previous package's,
// or else the staging's read of the package's end) shows it; that answer is left at once, and
// no other range request follows: the package travels once, and only what the server pushed of
// the one answer before it was left comes on top.
void tst_FirstUpdate::hostWithoutRanges()
{
    QFETCH(bool, previousPackage);

    // Far larger than what the server pushes into the connection before the client leaves it.
    const FileTree tree = withPrograms({ { QStringLiteral("data/assets.pak"), randomBytes(1024 * 1024, 7).repeated(48) } });
    QTemporaryDir www;
    QVERIFY(writePackage(www.filePath("Tolva.zip"), tree));
    const qint64 packageSize = QFileInfo(www.filePath("Tolva.zip")).size();
    ReleaseServer server;
    server.setRangesRefused(true);
    QVERIFY2(server.start(www.path()), qPrintable(server.errorString()));
    const QString url = server.url(QStringLiteral("/Tolva.zip"));
    settings = sandboxedSettings(sandbox->path(), url);
    if (previousPackage)
        QVERIFY(writePackage(settings.tempFolder + "/Tolva.zip", withPrograms({ { QStringLiteral("readme.txt"), "old" } })));

    auto supportLog = std::make_unique<SupportLog>(settings.tempFolder);
    std::unique_ptr<FlowUnderTest> flow = newFlow(Signing::None, url, {});
    flow->start();
    QTRY_VERIFY2_WITH_TIMEOUT(flow->finished.count() == 1, qPrintable(log->debugLines().join('\n')), 30000);
    QCOMPARE(installedGame(), tree);
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "Zip ret:  0" }));
    supportLog.reset();
    const QString supportLines = QString::fromUtf8(readFile(settings.tempFolder + '/' + SupportLog::fileName()));
    QCOMPARE(supportLines.contains(QLatin1String("the package's end is not read for the staging: the server answered "
                                                 "a range request with the whole file")),
             previousPackage);

    // The server writes a line once it has given up on the answer that was left.
    const QRegularExpression package(QStringLiteral(" /Tolva\\.zip$"));
    QTRY_COMPARE_WITH_TIMEOUT(server.accessLog().filter(package).size(), 2, 5000);
    QTest::qWait(200); // nothing more comes
    const QStringList requests = server.accessLog().filter(package);
    QCOMPARE(requests.size(), 2);
    // The answer that was left may be written down after the whole download's (the in-process
    // server sees the end of a connection only when it next writes to it).
    const QStringList ranged = requests.filter(QStringLiteral("\"bytes="));
    QVERIFY2(ranged.size() == 1 && ranged.first().startsWith(QLatin1String("200 ")), qPrintable(requests.join('\n')));
    const QString whole = requests.at(requests.first() == ranged.first() ? 1 : 0);
    QVERIFY2(whole.startsWith(QStringLiteral("200 %1 ").arg(packageSize)), qPrintable(whole));
    const qint64 sent = bytesSent(requests);
    qInfo("the server sent %lld bytes for a package of %lld (%.1f %%)", sent, packageSize, 100.0 * sent / packageSize);
    QVERIFY2(sent < packageSize * 6 / 5, qPrintable(requests.join('\n')));
}

QTEST_GUILESS_MAIN(tst_FirstUpdate)
#include "tst_firstupdate.moc"
