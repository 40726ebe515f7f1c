#include "flow/updateflow.h"
#include "install/installlocations.h"
#include "../install/installfixture.h"
#include "flowundertest.h"
#include "messagecapture.h"
#include "minisigntool.h"
#include "rangefileserver.h"
#include "threadedserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "old server" },
    { QStringLiteral("data/saves/slot1.sav"), "saved game" },
};

// A few hundred kilobytes of entries each, some that deflate shrinks and some it cannot:
// several pieces of the download apiece, so that a staging follows the download entry by entry.
FileTree packageTree(const QByteArray &version)
{
    FileTree tree;
    for (int i = 0; i < 6; ++i) {
        tree.insert(QStringLiteral("data/noise%1.bin").arg(i), randomBytes(200 * 1024, quint32(i + 1)) + version);
        tree.insert(QStringLiteral("text/notes%1.txt").arg(i), version.repeated(20000 + 100 * i));
    }
    return withPrograms(tree);
}

// Files below folder; none when it does not exist.
int filesBelow(const QString &folder)
{
    int count = 0;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++count;
    return count;
}

// What a row does besides serving the package slowly.
enum class Trouble {
    None,
    Break,            // the connection breaks at half the package; the download resumes
    Stall,            // the server stops sending at half the package; the download resumes
    ChangedFile,      // after a break at half, the server has another package
    BadEntry,         // one entry's data is damaged on the server
    Close,            // the user closes the window while the download and the staging run
    RefusedSignature, // with a key: the package is complete and staged, its signature another key's
};

} // namespace

Q_DECLARE_METATYPE(Trouble)

// The installation that stages a package while it downloads, through the whole flow, against
// a server that serves ranges at a pace that lets the staging follow the download.
class tst_OverlappedInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stagesWhileDownloading_data();
    void stagesWhileDownloading();

private:
    QTemporaryDir keys;
    MinisignTool::KeyPair vendorKey;
    MinisignTool::KeyPair otherKey;
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MessageCapture> log;
};

void tst_OverlappedInstall::initTestCase()
{
    QVERIFY(keys.isValid());
    if (!MinisignTool::available())
        return; // the rows with a key skip
    const auto vendor = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("vendor"));
    const auto other = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("other"));
    QVERIFY2(vendor && other, qPrintable(MinisignTool::lastError()));
    vendorKey = *vendor;
    otherKey = *other;
}

void tst_OverlappedInstall::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    log = std::make_unique<MessageCapture>();
}

void tst_OverlappedInstall::cleanup()
{
    log.reset();
    sandbox.reset();
}

void tst_OverlappedInstall::stagesWhileDownloading_data()
{
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<int>("stagings");  // stagings started
    QTest::addColumn<int>("stopped");   // stagings that stopped before their swap
    QTest::addColumn<bool>("installed"); // the package in the end, else the previous installation

    QTest::newRow("unbroken") << Trouble::None << 1 << 0 << true;
    QTest::newRow("break in the middle: resumed, staging kept") << Trouble::Break << 1 << 0 << true;
    QTest::newRow("stall in the middle: resumed, staging kept") << Trouble::Stall << 1 << 0 << true;
    QTest::newRow("file changed on the server: staging starts over") << Trouble::ChangedFile << 2 << 1 << true;
    QTest::newRow("bad entry arriving: nothing swapped") << Trouble::BadEntry << 1 << 1 << false;
    QTest::newRow("close while staging: nothing left") << Trouble::Close << 1 << 0 << false;
    QTest::newRow("refused signature after a complete staging") << Trouble::RefusedSignature << 1 << 1 << false;
}

void tst_OverlappedInstall::stagesWhileDownloading()
{
    QFETCH(Trouble, trouble);
    QFETCH(int, stagings);
    QFETCH(int, stopped);
    QFETCH(bool, installed);

    const FileTree first = packageTree("version 2\n");
    const FileTree second = packageTree("version 3\n");
    QByteArray served = packageBytes(first);
    const QByteArray replacement = packageBytes(second);
    QVERIFY(!served.isEmpty() && !replacement.isEmpty());
    if (trouble == Trouble::BadEntry) {
        // Inside an entry's data, far from the directory: the archive still opens.
        const int at = served.size() / 2;
        served[at] = char(served.at(at) ^ 0x40);
    }

    RangeFileServer files;
    QVERIFY(files.isListening());
    files.setBesideRequestsUnnumbered(true); // faults strike the download, not the requests beside it
    files.setFile(QStringLiteral("/Tolva.zip"), served);
    // About a second for the package: the staging follows it.
    files.setRate(served.size(), RangeFileServer::RateScope::PerConnection);
    const qint64 half = served.size() / 2;
    if (trouble == Trouble::Break || trouble == Trouble::ChangedFile)
        files.setFault(1, { 0, half, -1 });
    if (trouble == Trouble::Stall)
        files.setFault(1, { 0, -1, half });
    if (trouble == Trouble::ChangedFile)
        files.replaceFileAfter(1, QStringLiteral("/Tolva.zip"), replacement);

    UpdateSettings settings = sandboxedSettings(sandbox->path(), files.url(QStringLiteral("/Tolva.zip")).toString());
    settings.retryDelaysMs = { 10, 10 };
    settings.stallTimeoutMs = 800;
    if (trouble == Trouble::RefusedSignature) {
        if (!MinisignTool::available())
            QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
        const QString path = keys.filePath(QStringLiteral("Tolva.zip"));
        QVERIFY(writeFile(path, served));
        const auto signature = MinisignTool::sign(otherKey, path, MinisignTool::Form::Prehashed);
        QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
        files.setFile(QStringLiteral("/Tolva.zip.minisig"), *signature);
        settings.publicKey = QString::fromLatin1(vendorKey.publicKeyLine);
    }
    QVERIFY(writeTree(settings.installFolder, previousInstallation));
    const InstallLocations locations = InstallLocations::of(settings.installFolder, settings.tempFolder);

    // The server answers from a thread of its own: on Windows, a server that keeps this thread
    // busy holds back every queued signal of the flow until the download is over, and so the
    // news that the package's end has arrived.
    const ThreadedServer serving(files);

    auto flow = std::make_unique<FlowUnderTest>(settings);
    QSignalSpy started(flow.get(), &UpdateFlow::stagingStarted);
    QSignalSpy stagingStopped(flow.get(), &UpdateFlow::stagingStopped);
    // The most files staged while the download still ran: the staging follows the download
    // instead of waiting for its end. (A damaged entry removes them again before the end.)
    int stagedEarly = 0;
    connect(flow.get(), &UpdateFlow::downloadProgress, this,
            [&](qlonglong bytes, qlonglong total, double, UpdateFlow::Transfer) {
                if (total > 0 && bytes < total)
                    stagedEarly = qMax(stagedEarly, filesBelow(locations.stagingFolder()));
            });
    // The bad entry is found while the download goes on, not after it.
    UpdateFlow::State stateWhenStopped = UpdateFlow::State::Idle;
    connect(flow.get(), &UpdateFlow::stagingStopped, this, [&] { stateWhenStopped = flow->state(); });

    flow->start();
    if (trouble == Trouble::Close) {
        QTRY_VERIFY_WITH_TIMEOUT((stagedEarly = filesBelow(locations.stagingFolder())) > 0, 10000);
        QCOMPARE(flow->state(), UpdateFlow::State::Downloading);
        QVERIFY(flow->close()); // the program ends at once
        flow.reset();
    } else if (trouble == Trouble::RefusedSignature) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 20000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 20000);
    }

    QCOMPARE(started.count(), stagings);
    QCOMPARE(stagingStopped.count(), stopped);
    QVERIFY2(stagedEarly > 0, "nothing was staged while the download ran");
    QCOMPARE(installedTree(settings.installFolder),
             installed ? (trouble == Trouble::ChangedFile ? second : first) : previousInstallation);
    QVERIFY2(!QFileInfo::exists(locations.workFolder), qPrintable(locations.workFolder));
    if (installed) {
        QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), previousInstallation);
        // As after a download without staging; a broken attempt adds its own two lines before.
        const QStringList lines = log->debugLines();
        const QStringList success{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" };
        QCOMPARE(trouble == Trouble::None ? lines : QStringList(lines.mid(lines.size() - success.size())), success);
    }
    switch (trouble) {
    case Trouble::Break:
    case Trouble::Stall:
        QCOMPARE(flow->pending.count(), 1);
        break;
    case Trouble::BadEntry:
        QCOMPARE(stateWhenStopped, UpdateFlow::State::Downloading);
        QCOMPARE(flow->unpackFailed.count(), 1);
        QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva")));
        break;
    case Trouble::RefusedSignature:
        QCOMPARE(stagingStopped.first().first().toString(), QStringLiteral("the package is refused"));
        QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva.zip.part")));
        QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva.zip")));
        break;
    default:
        break;
    }
}

QTEST_GUILESS_MAIN(tst_OverlappedInstall)
#include "tst_overlappedinstall.moc"
