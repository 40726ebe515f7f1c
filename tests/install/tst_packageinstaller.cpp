#include "install/installedfiles.h"
#include "install/packageinstaller.h"
#include "install/parallelunpack.h"
#include "log/supportlog.h"
#include "verify/installedtimestamp.h"
#include "verify/installedversion.h"
#include "verify/keylistversion.h"
#include "install/zipextract.h"
#include "install/zipextract_p.h"

#include "faultyfilesystem.h"
#include "installfixture.h"
#include "messagecapture.h"
#include "rawzipwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#ifdef Q_OS_UNIX
#include "filesizelimit.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <memory>

using Outcome = InstallResult::Outcome;
using Recovery = InstallSwap::Recovery;

namespace {

// A package that replaces a hidden file and a file that cannot move aside, brings an empty
// folder, and unpacks in several pieces (one entry is larger than a piece).
const FileTree package = withPrograms({
    { QStringLiteral("data/maps/first.map"), QByteArray(70000, 'm') },
    { QStringLiteral("data/saves/slot1"), "new save" },
    { QStringLiteral("docs/guide/intro.txt"), "intro" },
    { QStringLiteral("emptydir/"), QByteArray() },
    { QStringLiteral("logs/.hidden"), "new hidden" },
    { QStringLiteral("media/intro.bin"), randomBytes(600 * 1024, 7) },
    { QStringLiteral("readme.txt"), "new" },
});

// A previous installation with sub-folders, an empty folder, hidden files and folders.
const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "old server one" },
    { QStringLiteral("data/maps/first.map"), "old map" },
    { QStringLiteral("data/maps/old.map"), "retired map" },
    { QStringLiteral("data/saves/slot1"), "blocked save" },
    { QStringLiteral("logs/.hidden"), "hidden" },
    { QStringLiteral("readme.txt"), "old" },
    { QStringLiteral(".config/settings.ini"), "hidden folder" },
};

// From an earlier update: a folder where one file should go, and a file to be replaced.
const FileTree earlierAside = {
    { QStringLiteral("data/saves/slot1/older"), "older save" },
    { QStringLiteral("readme.txt"), "older" },
    { QStringLiteral("notes.txt"), "older notes" },
};

// What the player (or the game) wrote into an installation that records the files its package
// installed: files that stay (one in a folder of its own, one over a copy of an earlier update
// in the aside folder), and two that the package takes the path of (a folder there, a file
// where one of its folders stands), which go aside as always.
const FileTree playersFiles = {
    { QStringLiteral("notes.txt"), "the player's notes" },
    { QStringLiteral("saves/profile.sav"), "a saved game" },
    { QStringLiteral("screenshots/shot1.png"), randomBytes(40000, 9) },
    { QStringLiteral("settings.user"), "volume=7" },
    { QStringLiteral("emptydir"), "a file where the package has a folder" },
    { QStringLiteral("media/intro.bin/keep.txt"), "in a folder where the package has a file" },
};
const QStringList stayingFiles = { QStringLiteral("notes.txt"), QStringLiteral("saves/profile.sav"),
                                   QStringLiteral("screenshots/shot1.png"), QStringLiteral("settings.user") };

// The installation in either form: as another installer left it, or as this updater left it,
// with the record of what its package installed and the player's files beside.
enum class Made { ByOthers, ByTheUpdater };

FileTree previousTree(Made made)
{
    FileTree tree = previousInstallation;
    if (made == Made::ByTheUpdater) {
        for (auto it = playersFiles.cbegin(); it != playersFiles.cend(); ++it)
            tree.insert(it.key(), it.value());
    }
    return tree;
}

// One sandbox: an installation folder, a temporary folder and a place outside both.
class Scene
{
public:
    Scene() : m_root(std::make_unique<QTemporaryDir>()) { QVERIFY(m_root->isValid()); }

    QString base() const { return m_root->path(); }
    QString install() const { return base() + QStringLiteral("/home/Tolva"); }
    QString temp() const { return base() + QStringLiteral("/tmp"); }
    QString aside() const { return temp() + QStringLiteral("/Tolva"); }
    QString work() const { return install() + QStringLiteral(".update"); }
    QString packagePath() const { return temp() + QStringLiteral("/Tolva.zip"); }
    QString outside() const { return base() + QStringLiteral("/outside"); }
    InstallLocations locations() const { return InstallLocations::of(install(), temp()); }

    // The rich previous installation, with the earlier update's leftovers beside it; made by
    // this updater, it records the files of its package and holds the player's files too.
    bool setUpUpdate(const FileTree &packageTree = package, Made made = Made::ByOthers) const
    {
        return QDir().mkpath(temp()) && writePackage(packagePath(), packageTree)
                && writeTree(install(), previousTree(made))
                && QDir().mkpath(install() + QStringLiteral("/empty"))
                && writeTree(aside(), earlierAside)
                && (made == Made::ByOthers || InstalledFiles::write(install(), previousInstallation.keys()));
    }
    bool setUpUpdate(Made made) const { return setUpUpdate(package, made); }

private:
    std::unique_ptr<QTemporaryDir> m_root;
};

// Whatever state the scene is in: what the installation and the aside folder hold.
struct SceneState
{
    QStringList installed;
    QStringList aside;
    QStringList all; // the whole sandbox
};

SceneState stateOf(const Scene &scene)
{
    return { snapshot(scene.install()), snapshot(scene.aside()), snapshot(scene.base()) };
}

// What an update of the rich previous installation must leave, worked out by hand from the
// trees above: every visible file moved aside at its path (a file the earlier update's folder
// blocks stays and is replaced), hidden files and folders left where they are, the package
// installed over them, and one line per visible file in the order of the walk.
struct ExpectedUpdate
{
    FileTree installed;
    FileTree aside;
    QStringList lines;
};

ExpectedUpdate expectedUpdate()
{
    ExpectedUpdate expected;
    for (auto it = package.cbegin(); it != package.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            expected.installed.insert(it.key(), it.value());
    }
    expected.installed.insert(QStringLiteral(".config/settings.ini"), "hidden folder");
    expected.aside = {
        { QStringLiteral("TolvaServer1.exe"), "old server one" },
        { QStringLiteral("data/maps/first.map"), "old map" },
        { QStringLiteral("data/maps/old.map"), "retired map" },
        { QStringLiteral("data/saves/slot1/older"), "older save" },
        { QStringLiteral("notes.txt"), "older notes" },
        { QStringLiteral("readme.txt"), "old" },
    };
    // data/maps/first.map, data/maps/old.map, data/saves/slot1 (a folder in its way),
    // readme.txt, TolvaServer1.exe
    expected.lines = QStringList{ "true", "true", "false", "true", "true" };
    return expected;
}

InstallResult installWith(const Scene &scene, InstallFileSystem *fileSystem = nullptr)
{
    PackageInstaller installer(scene.locations(), fileSystem);
    return installer.install(scene.packagePath());
}

Recovery recoverWith(const Scene &scene, InstallFileSystem *fileSystem = nullptr)
{
    PackageInstaller installer(scene.locations(), fileSystem);
    return installer.recover();
}

// Every file of the package is installed; every file of the previous installation that the
// package does not replace is still in the installation or in the aside folder.
void verifyNothingLost(const Scene &scene, Made made = Made::ByOthers)
{
    const FileTree installed = installedTree(scene.install());
    const FileTree aside = readTree(scene.aside());
    for (auto it = package.cbegin(); it != package.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            QVERIFY2(installed.value(it.key()) == it.value(), qPrintable(it.key()));
    }
    const FileTree previous = previousTree(made);
    for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
        if (!package.contains(it.key()))
            QVERIFY2(installed.value(it.key()) == it.value() || aside.value(it.key()) == it.value(),
                     qPrintable(it.key()));
    }
}

// The player's files stay in the installation, whatever becomes of the update.
void verifyPlayersFilesStayed(const Scene &scene, Made made)
{
    if (made == Made::ByOthers)
        return;
    const FileTree installed = installedTree(scene.install());
    for (const QString &file : stayingFiles)
        QVERIFY2(installed.value(file) == playersFiles.value(file), qPrintable(file));
}

#ifdef Q_OS_UNIX
// A small tmpfs mounted for the test, unmounted when it goes.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString &folder, const QByteArray &size) : m_folder(folder)
    {
        QDir().mkpath(folder);
        m_mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                            ("size=" + size).constData()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }

private:
    QString m_folder;
    bool m_mounted = false;
};
#endif

// What an update of the scene ends with when one step of its clean run fails, by what the step
// is for. Before the swap (making the staging folder, unpacking, flushing, writing the journal)
// nothing has changed: the package could not be unpacked, or the installation's own files
// could not be written. A file that cannot move aside (its folder in the aside folder, the
// room for an earlier update's file) stays and is replaced; a staged folder that cannot go in
// whole goes file by file; an emptied folder that cannot go stays; the journal's lines after
// its plan and the clean-up after the swap do not decide. Every step that puts a new file in
// its place does: the swap is undone, as for a file in use where something stood at its path.
// Whether a path below the installation or the aside folder is, holds or lies in a path where
// the player wrote something the package takes the place of: a file where the package has a
// folder, a folder where it has a file. That must go aside, or the package cannot be placed.
bool inThePackagesWay(const QString &relative)
{
    QStringList inTheWay;
    for (auto player = playersFiles.cbegin(); player != playersFiles.cend(); ++player) {
        for (auto entry = package.cbegin(); entry != package.cend(); ++entry) {
            if (entry.key().startsWith(player.key() + QLatin1Char('/')))
                inTheWay += player.key();
            else if (!entry.key().endsWith(QLatin1Char('/')) && player.key().startsWith(entry.key() + QLatin1Char('/')))
                inTheWay += entry.key();
        }
    }
    for (const QString &path : qAsConst(inTheWay)) {
        if (relative == path || relative.startsWith(path + QLatin1Char('/')) || path.startsWith(relative + QLatin1Char('/')))
            return true;
    }
    return false;
}

Outcome outcomeWhenFailing(const QString &step, const Scene &scene, const QStringList &cleanSteps)
{
    const QString operation = step.section(QLatin1Char(' '), 0, 0);
    const QString path = step.section(QLatin1Char(' '), 1);
    const QString from = path.section(QStringLiteral(" -> "), 0, 0);
    const QString to = path.section(QStringLiteral(" -> "), 1);
    const QString journal = scene.work() + QStringLiteral("/journal");
    const QString staging = scene.work() + QStringLiteral("/new/");
    const QString displaced = scene.work() + QStringLiteral("/displaced");
    const QString installed = scene.install() + QLatin1Char('/');

    if (operation == QLatin1String("unpack") || operation == QLatin1String("unpacked")
        || (operation == QLatin1String("makeFolder") && (path == scene.work() || path == staging.chopped(1))))
        return Outcome::UnpackFailed;
    if (operation == QLatin1String("flush") || path == journal + QStringLiteral(".new")
        || (operation == QLatin1String("writeDurably") && path == journal)
        || (operation == QLatin1String("makeFolder") && path.startsWith(displaced)))
        return Outcome::WriteFailed;
    if (operation == QLatin1String("rename") && to.startsWith(displaced + QLatin1Char('/')))
        return Outcome::FileInUse;
    // Moving aside what stands in the package's way (the staged files' own moves are below).
    for (const QString &end : { from, to }) {
        for (const QString &folder : { installed, scene.aside() + QLatin1Char('/') }) {
            if (!from.startsWith(staging) && end.startsWith(folder) && inThePackagesWay(end.mid(folder.size())))
                return Outcome::PathBlocked;
        }
    }
    if (operation == QLatin1String("rename") && from.startsWith(staging) && to.startsWith(installed)) {
        const QString file = from.mid(staging.size());
        // The record of installed files goes in with them, like a file of the package.
        if (!package.contains(file) && file != InstalledFiles::fileName())
            return Outcome::Installed; // a folder, moved whole: placed file by file instead
        const bool stood = cleanSteps.contains(QStringLiteral("rename %1%2 -> %3/%2").arg(installed, file, displaced));
        return stood ? Outcome::FileInUse : Outcome::WriteFailed;
    }
    return Outcome::Installed;
}

// A package's writer holding the four programs, for a test to add its entries after them.
RawZipWriter writerWithPrograms()
{
    RawZipWriter writer;
    const FileTree programs = programTree();
    for (auto it = programs.cbegin(); it != programs.cend(); ++it)
        writer.add(RawZipEntry::file(it.key().toUtf8(), it.value(), RawZipEntry::Deflated));
    return writer;
}

} // namespace

Q_DECLARE_METATYPE(Made)

class tst_PackageInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sameResultAsUnpackingInPlace_data();
    void sameResultAsUnpackingInPlace();
    void asideFolderOnAnotherFileSystem();
    void newFoldersGoInWhole_data();
    void newFoldersGoInWhole();
    void progressCountsUnpackedBytes();

    void refusedPackageChangesNothing_data();
    void refusedPackageChangesNothing();
    void badCrcInAMiddleEntry();
    void repeatedNameLastEntryWins();
    void programsKeepTheirExecuteBits();
    void fullFileSystem_data();
    void fullFileSystem();

    void failureAtEveryStep_data();
    void failureAtEveryStep();
    void crashAtEveryStep_data();
    void crashAtEveryStep();

    void fileInUseUndoesEverything();
    void journalIsSyncedWhereItMatters_data();
    void journalIsSyncedWhereItMatters();
    void heldFileIsWaitedOut_data();
    void heldFileIsWaitedOut();
    void heldFileThatNeverFreesUndoesEverything();
    void heldFileIsNotTriedAgainOverAFileThatAppeared();
    void immutableFileIsWaitedOut();
    void undoThatCannotCompleteIsReported();
    void folderInTheWayUndoesEverything();
    void foldersNamedLikeShortcutsAreFolders();
    void linksAtEntryNamesAreReplacedNotFollowed();
    void linkToFolderInTheWayIsAnError();
    void linkMovedAsideEarlierIsNotFollowed();
    void asideFolderThatIsALink();

    void cancelBeforeTheSwap();
    void cancelWhileALargeEntryInflates();
    void cancelDuringTheSwapIsRefused();
    void staleStagingRemovedAtStart();
    void damagedJournalLeftAlone();
#ifdef Q_OS_UNIX
    void untrustedJournalLeftAlone_data();
    void untrustedJournalLeftAlone();
#endif
    void timestampGoesInWithTheFiles_data();
    void timestampGoesInWithTheFiles();
    void firstInstallationRecordsWhatWasProven();
    void recordThatCannotBeStagedFailsVisibly_data();
    void recordThatCannotBeStagedFailsVisibly();
    void releaseWithoutVersionKeepsTheRecord();
    void playersFilesStay_data();
    void playersFilesStay();


private:
    // A clean run over the scene of setUpUpdate(), for the fault tables.
    struct CleanRun
    {
        QStringList steps;
        SceneState result;
        QStringList lines;
        SceneState previous;
        FileTree installedFiles; // what the clean run installed, as installedTree() reads it
        // The step that places the last staged file: the journal's commit point. A swap cut
        // short up to it is undone, one cut short after it is finished.
        int commitStep = 0;
        // Of each step, what the update ends with when that step fails, and the step's name
        // with the sandbox left out.
        QList<Outcome> outcomes;
        QStringList stepNames;
    };
    CleanRun cleanRunOf(Made made);
    const CleanRun &cleanRun(Made made) const { return made == Made::ByOthers ? byOthers : byTheUpdater; }

    CleanRun byOthers;
    CleanRun byTheUpdater;
    // The clean run over the installation another installer made, which most tests compare with.
    QStringList &cleanSteps = byOthers.steps;
    SceneState &cleanResult = byOthers.result;
    QStringList &cleanLines = byOthers.lines;
    SceneState &previous = byOthers.previous;
};

tst_PackageInstaller::CleanRun tst_PackageInstaller::cleanRunOf(Made made)
{
    CleanRun run;
    Scene scene;
    if (!scene.setUpUpdate(made))
        return run;
    run.previous = stateOf(scene);
    FaultyFileSystem fileSystem;
    MessageCapture log;
    if (!installWith(scene, &fileSystem).succeeded() || QFileInfo::exists(scene.work()))
        return run;
    run.lines = log.debugLines();
    run.steps = fileSystem.steps();
    run.result = stateOf(scene);
    run.installedFiles = installedTree(scene.install());
    run.commitStep = run.steps.lastIndexOf(QRegularExpression(
                             QStringLiteral("rename %1/new/.* -> %2/.*").arg(QRegularExpression::escape(scene.work()),
                                                                          QRegularExpression::escape(scene.install()))))
            + 1;
    for (const QString &step : qAsConst(run.steps)) {
        run.outcomes += outcomeWhenFailing(step, scene, run.steps);
        run.stepNames += QString(step).remove(scene.base());
    }
    return run;
}

void tst_PackageInstaller::initTestCase()
{
    byOthers = cleanRunOf(Made::ByOthers);
    byTheUpdater = cleanRunOf(Made::ByTheUpdater);
    for (const CleanRun *run : { &byOthers, &byTheUpdater }) {
        QVERIFY(run->commitStep > 1);
        // The fault tables must reach every kind of step.
        for (const char *operation : { "writeDurably", "sync", "append", "makeFolder", "moveAcross", "rename",
                                       "removeFolder", "removeEntry", "removeTree", "unpack", "unpacked" })
            QVERIFY2(!run->steps.filter(QRegularExpression(QStringLiteral("^%1 ").arg(operation))).isEmpty(),
                     operation);
    }
    // Copying the player's files aside, and their copies' way into the aside folder after the
    // commit point, over what an earlier update left there.
    const QStringList &steps = byTheUpdater.steps;
    QCOMPARE(steps.filter(QRegularExpression(QStringLiteral("^copy "))).size(), stayingFiles.size());
    const int merged = steps.indexOf(QRegularExpression(QStringLiteral("^rename .*/Tolva\\.copies/notes\\.txt -> .*")));
    QVERIFY(merged > byTheUpdater.commitStep);
    QVERIFY(steps.value(merged - 1).contains(QRegularExpression(QStringLiteral("^removeEntry .*/Tolva/notes\\.txt$"))));
}

void tst_PackageInstaller::sameResultAsUnpackingInPlace_data()
{
    QTest::addColumn<bool>("previousInstallation");
    QTest::newRow("first installation") << false;
    QTest::newRow("update: hidden files, a blocked move, an earlier update's leftovers") << true;
}

// The success path leaves what unpacking straight into the installation folder always left:
// the same lines, installation and aside folder.
void tst_PackageInstaller::sameResultAsUnpackingInPlace()
{
    QFETCH(bool, previousInstallation);
    Scene scene;
    if (previousInstallation)
        QVERIFY(scene.setUpUpdate());
    else
        QVERIFY(QDir().mkpath(scene.temp()) && writePackage(scene.packagePath(), package));
    ExpectedUpdate expected = expectedUpdate();
    if (!previousInstallation) {
        expected.installed.remove(QStringLiteral(".config/settings.ini"));
        expected.aside.clear();
        expected.lines.clear();
    }

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(result.zipCode(), 0);
    QCOMPARE(log.debugLines(), expected.lines);
    QCOMPARE(installedTree(scene.install()), expected.installed);
    QCOMPARE(readTree(scene.aside()), expected.aside);
    QVERIFY(QFileInfo(scene.install() + QStringLiteral("/emptydir")).isDir());
    QVERIFY(!QFileInfo::exists(scene.install() + QStringLiteral("/empty")));
    QVERIFY(!QFileInfo::exists(scene.work()));
}

void tst_PackageInstaller::newFoldersGoInWhole_data()
{
    QTest::addColumn<bool>("foldersStay");
    QTest::newRow("a folder the installation lacks goes in whole") << false;
    QTest::newRow("a folder that does not move goes in file by file") << true;
}

// A staged folder that the installation does not have moves into place in one rename; one
// that cannot move (a file in it held, on Windows) is placed file by file. The installation
// is the same either way.
void tst_PackageInstaller::newFoldersGoInWhole()
{
    QFETCH(bool, foldersStay);
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString staging = scene.work() + QStringLiteral("/new");
    FaultyFileSystem fileSystem;
    if (foldersStay) {
        fileSystem.failWhen = [&staging](const QString &operation, const QString &path) {
            const QString from = path.section(QStringLiteral(" -> "), 0, 0);
            return operation == QLatin1String("rename") && from.startsWith(staging) && QFileInfo(from).isDir();
        };
    }

    MessageCapture log;
    const InstallResult result = installWith(scene, &fileSystem);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(snapshot(scene.install()), cleanResult.installed);
    QCOMPARE(log.debugLines(), cleanLines);
    const QString docs = QStringLiteral("rename %1/docs -> %2/docs").arg(staging, scene.install());
    const QString intro = QStringLiteral("rename %1/docs/guide/intro.txt -> %2/docs/guide/intro.txt")
                                  .arg(staging, scene.install());
    const QStringList steps = fileSystem.steps();
    if (foldersStay) {
        QVERIFY(steps.contains(docs + QStringLiteral(" FAILED")));
        QVERIFY(steps.contains(intro));
    } else {
        QVERIFY(steps.contains(docs));
        QVERIFY(steps.filter(intro).isEmpty());
        // The folders the installation has keep their files' own steps.
        QVERIFY(steps.contains(QStringLiteral("rename %1/data/maps/first.map -> %2/data/maps/first.map")
                                       .arg(staging, scene.install())));
    }
    QVERIFY(!QFileInfo::exists(scene.work()));
}

// Moving aside copies to another file system, as the framework's rename did, and gives the
// same result; a link goes over as a link.
void tst_PackageInstaller::asideFolderOnAnotherFileSystem()
{
#ifndef Q_OS_UNIX
    QSKIP("a second file system needs a mount (a tmpfs), which a Windows test cannot make");
#else
    Scene staged;
    SmallFileSystem stagedTemp(staged.temp(), "16m");
    if (!stagedTemp.isMounted())
        QSKIP("cannot mount a tmpfs here");
    QVERIFY(staged.setUpUpdate());

    MessageCapture log;
    QVERIFY(installWith(staged).succeeded());

    const ExpectedUpdate expected = expectedUpdate();
    QCOMPARE(log.debugLines(), expected.lines);
    QCOMPARE(installedTree(staged.install()), expected.installed);
    QCOMPARE(readTree(staged.aside()), expected.aside);

    QVERIFY(QFile::link(QStringLiteral("readme.txt"), staged.install() + QStringLiteral("/readme.link")));
    QVERIFY(installWith(staged).succeeded());
    const QString movedLink = staged.aside() + QStringLiteral("/readme.link");
    QVERIFY(QFileInfo(movedLink).isSymLink());
    QCOMPARE(QFile::symLinkTarget(movedLink), staged.aside() + QStringLiteral("/readme.txt"));
    QCOMPARE(readTree(staged.aside()).value(QStringLiteral("readme.txt")), QByteArray("new"));
#endif
}

void tst_PackageInstaller::progressCountsUnpackedBytes()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    qint64 expectedTotal = 0;
    for (const QByteArray &contents : package)
        expectedTotal += contents.size();

    QList<QPair<qint64, qint64>> reports;
    PackageInstaller installer(scene.locations());
    installer.setProgressHandler([&reports](qint64 unpacked, qint64 total) {
        reports.append({ unpacked, total });
    });
    MessageCapture log;
    QVERIFY(installer.install(scene.packagePath()).succeeded());

    QVERIFY(reports.size() > 3);
    QCOMPARE(reports.first(), qMakePair(qint64(0), expectedTotal));
    QCOMPARE(reports.last(), qMakePair(expectedTotal, expectedTotal));
    for (int i = 1; i < reports.size(); ++i) {
        QVERIFY(reports[i].first >= reports[i - 1].first);
        QCOMPARE(reports[i].second, expectedTotal);
    }
}

void tst_PackageInstaller::refusedPackageChangesNothing_data()
{
    QTest::addColumn<QByteArray>("packageBytes");
    QTest::addColumn<int>("zipCode");
    QTest::addColumn<QString>("reason"); // the start of the log's reason

    QTest::newRow("HTML page") << QByteArray("<!DOCTYPE html><html><body>502 Bad Gateway</body></html>")
                               << -1 << "not a ZIP archive";
    RawZipWriter empty;
    QTest::newRow("empty archive") << empty.archive() << -3 << "no entries";

    RawZipWriter withoutPrograms;
    withoutPrograms.add(RawZipEntry::file("readme.txt", "no programs"));
    QTest::newRow("no programs") << withoutPrograms.archive() << -3 << "missing TolvaServer1.exe";

    RawZipWriter oneMissing;
    for (const char *name : { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe" })
        oneMissing.add(RawZipEntry::file(name, name));
    QTest::newRow("one program missing") << oneMissing.archive() << -3 << "missing TolvaClient2.exe";

    RawZipWriter inAFolder;
    for (const char *name : { "bin/TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe",
                              "TolvaClient2.exe" })
        inAFolder.add(RawZipEntry::file(name, name));
    QTest::newRow("a program in a folder") << inAFolder.archive() << -3 << "missing TolvaServer1.exe";

    RawZipWriter asLinkAndFolder;
    asLinkAndFolder.add(RawZipEntry::unixSymlink("TolvaServer1.exe", "/usr/bin/env"));
    asLinkAndFolder.add(RawZipEntry::directory("TolvaServer2.exe/"));
    asLinkAndFolder.add(RawZipEntry::file("TolvaClient1.exe", "c1"));
    asLinkAndFolder.add(RawZipEntry::file("TolvaClient2.exe", "c2"));
    QTest::newRow("programs as a link and a folder") << asLinkAndFolder.archive() << -3 << "missing TolvaServer1.exe";

    // Measured in the staging folder, the longest place an entry goes.
    RawZipWriter tooLong = writerWithPrograms();
    tooLong.add(RawZipEntry::file("data/" + QByteArray(256, 'n') + "/save.sav", "x"));
    QTest::newRow("a name the system cannot take") << tooLong.archive() << -2 << "路径过长: entry 4, ";

    RawZipWriter oneFile = writerWithPrograms();
    RawZipEntry inUtf8 = RawZipEntry::file("saves/\xc3\x87.sav", "first"); // Ç
    inUtf8.flags = RawZipEntry::Utf8Flag;
    oneFile.add(inUtf8);
    // The same name where a Windows archiver's code page is read as 437 or 1252 (not as 936).
    RawZipEntry inCodePage = RawZipEntry::file(system_name_code_page() == 1252 ? "saves/\xc7.sav" : "saves/\x80.sav",
                                               "second");
    inCodePage.hostSystem = 0;
    inCodePage.externalAttributes = 0x20;
    oneFile.add(inCodePage);
    if (system_name_code_page() != 936)
        QTest::newRow("two names, one file here") << oneFile.archive() << -2 << "entries 4 and 5 are one file here";

    // Names this system would make something else of: refused before anything is written.
    RawZipWriter controlled = writerWithPrograms();
    controlled.add(RawZipEntry::file("data/a\xc2\x85" "b.txt", "a C1 control character"));
    QTest::newRow("a C1 control character") << controlled.archive() << -2
                                            << "entry 4, \"data/a\u0085b.txt\": a control character in its name (U+0085)";
#ifdef Q_OS_WIN
    RawZipWriter stream = writerWithPrograms();
    stream.add(RawZipEntry::file("TolvaServer1.exe:payload", "a stream of a program"));
    QTest::newRow("a stream of a program") << stream.archive() << -2
                                           << "entry 4, \"TolvaServer1.exe:payload\": a character Windows does not take";
    RawZipWriter device = writerWithPrograms();
    device.add(RawZipEntry::file("saves/con.sav", "a device"));
    QTest::newRow("a device") << device.archive() << -2
                              << "entry 4, \"saves/con.sav\": a name Windows keeps for a device (\"con.sav\")";
#endif
}

void tst_PackageInstaller::refusedPackageChangesNothing()
{
    QFETCH(QByteArray, packageBytes);
    QFETCH(int, zipCode);
    QFETCH(QString, reason);
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    QVERIFY(writeFile(scene.packagePath(), packageBytes));
    const SceneState before = stateOf(scene);

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QCOMPARE(result.outcome(), Outcome::PackageRefused);
    QCOMPARE(result.zipCode(), zipCode);
    QVERIFY2(result.detail().startsWith(reason), qPrintable(result.detail()));
    QVERIFY(result.showsErrorBox());
    QVERIFY(!result.isRetryable());
    QVERIFY(log.debugLines().isEmpty());
    QCOMPARE(snapshot(scene.base()), before.all);
}

void tst_PackageInstaller::badCrcInAMiddleEntry()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    RawZipWriter writer = writerWithPrograms();
    RawZipEntry damaged = RawZipEntry::file("data/damaged.bin", randomBytes(300000, 3),
                                            RawZipEntry::Deflated);
    damaged.crc = RawZipWriter::crc32(damaged.data) ^ 1u;
    writer.add(damaged);
    writer.add(RawZipEntry::file("readme.txt", "after the damaged entry"));
    QVERIFY(writer.writeTo(scene.packagePath()));
    const SceneState before = stateOf(scene);

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QCOMPARE(result.outcome(), Outcome::UnpackFailed);
    QCOMPARE(result.zipCode(), -19);
    // The support log names the entry, whichever thread met it.
    QCOMPARE(result.detail(), QStringLiteral("extraction result -19 (file not found): entry 4, \"data/damaged.bin\": "
                                             "damaged data (not the size or the CRC-32 the entry declares)"));
    QVERIFY(result.showsErrorBox());
    QVERIFY(log.debugLines().isEmpty());
    QCOMPARE(snapshot(scene.base()), before.all);
}

// Entries unpacked side by side must not write one file at once: a package that names a file
// twice is unpacked in order, and the last entry's content stays, as with every archiver.
void tst_PackageInstaller::repeatedNameLastEntryWins()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    RawZipWriter writer = writerWithPrograms();
    for (int i = 0; i < 40; ++i)
        writer.add(RawZipEntry::file("data/file" + QByteArray::number(i), randomBytes(50000, quint32(i))));
    // The first takes long to unpack, the second no time at all: side by side, the first
    // would end last.
    writer.add(RawZipEntry::file("data/twice.bin", randomBytes(4 * 1024 * 1024, 1), RawZipEntry::Deflated));
    writer.add(RawZipEntry::file("data/twice.bin", "the last one"));
    for (int i = 40; i < 80; ++i)
        writer.add(RawZipEntry::file("data/file" + QByteArray::number(i), randomBytes(50000, quint32(i))));
    QVERIFY(writer.writeTo(scene.packagePath()));

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(readFile(scene.install() + QStringLiteral("/data/twice.bin")), QByteArray("the last one"));
    QCOMPARE(readFile(scene.install() + QStringLiteral("/data/file79")), randomBytes(50000, 79));
}

// A package made on Unix says which files run: they run once installed, and nobody else may
// change them.
void tst_PackageInstaller::programsKeepTheirExecuteBits()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no execute bits");
#else
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    RawZipWriter writer;
    const FileTree programs = programTree();
    for (auto it = programs.cbegin(); it != programs.cend(); ++it) {
        RawZipEntry program = RawZipEntry::file(it.key().toUtf8(), it.value(), RawZipEntry::Deflated);
        program.externalAttributes = (0100775u << 16) | 0x10; // and the DOS folder bit, by chance
        writer.add(program);
    }
    writer.add(RawZipEntry::file("data/readme.txt", "not a program"));
    QVERIFY(writer.writeTo(scene.packagePath()));

    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    const QFile::Permissions othersWrite = QFile::WriteGroup | QFile::WriteOther;
    for (auto it = programs.cbegin(); it != programs.cend(); ++it) {
        const QFileInfo program(scene.install() + '/' + it.key());
        QVERIFY2(program.isFile() && program.isExecutable(), qPrintable(it.key()));
        QCOMPARE(program.permissions() & othersWrite, QFile::Permissions());
    }
    QVERIFY(!QFileInfo(scene.install() + QStringLiteral("/data/readme.txt")).isExecutable());
#endif
}

void tst_PackageInstaller::fullFileSystem_data()
{
    QTest::addColumn<bool>("checkSeesTheSpace");
    QTest::addColumn<int>("outcome");
    QTest::newRow("space check") << true << int(Outcome::NoSpace);
    // The check is told of room that is not there: the unpacking itself runs out of it.
    QTest::newRow("unpacking") << false << int(Outcome::UnpackFailed);
}

void tst_PackageInstaller::fullFileSystem()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows has no file size limit to make writes fail, and a test cannot mount a small file system");
#else
    QFETCH(bool, checkSeesTheSpace);
    QFETCH(int, outcome);
    Scene scene;
    // The installation's file system, when a tmpfs can be mounted: 24 MB, mostly filled.
    const QString home = scene.base() + QStringLiteral("/home");
    SmallFileSystem mount(home, "24m");
    const QString filler = home + QStringLiteral("/filler");
    const QByteArray big = randomBytes(3 * 1024 * 1024, 11);
    QVERIFY(scene.setUpUpdate(withPrograms({ { QStringLiteral("big.bin"), big } })));
    FaultyFileSystem fileSystem;
    std::unique_ptr<FileSizeLimit> limit;
    if (mount.isMounted()) {
        // Room for the package but not its margin, or not even for the package.
        const int fillerMegabytes = checkSeesTheSpace ? 6 : 22;
        QVERIFY(writeFile(filler, randomBytes(fillerMegabytes * 1024 * 1024, 5)));
        if (!checkSeesTheSpace)
            fileSystem.reportedAvailableBytes = 1LL << 40;
    } else {
        qInfo("no tmpfs here: a file size limit stands in for the full disk");
        fileSystem.reportedAvailableBytes = checkSeesTheSpace ? 2 * 1024 * 1024 : 1LL << 40;
        if (!checkSeesTheSpace) {
            limit = std::make_unique<FileSizeLimit>(1024 * 1024);
            QVERIFY(limit->isActive());
        }
    }
    const SceneState before = stateOf(scene);

    MessageCapture log;
    const InstallResult result = installWith(scene, &fileSystem);
    limit.reset();

    QCOMPARE(int(result.outcome()), outcome);
    if (checkSeesTheSpace) {
        QVERIFY(result.isRetryable());
        QVERIFY2(result.neededBytes() > result.availableBytes(), qPrintable(result.detail()));
    } else {
        QCOMPARE(result.zipCode(), -19);
        QVERIFY(result.showsErrorBox());
    }
    QVERIFY(log.debugLines().isEmpty());
    QCOMPARE(snapshot(scene.base()), before.all);

    // Once there is room, it installs.
    if (mount.isMounted())
        QVERIFY(QFile::remove(filler));
    const InstallResult again = installWith(scene);
    QVERIFY2(again.succeeded(), qPrintable(again.detail()));
    QCOMPARE(installedTree(scene.install()).value(QStringLiteral("big.bin")), big);
#endif
}

void tst_PackageInstaller::failureAtEveryStep_data()
{
    QTest::addColumn<Made>("made");
    QTest::addColumn<int>("step");
    QTest::addColumn<Outcome>("outcome");
    const QMetaEnum outcomes = QMetaEnum::fromType<Outcome>();
    for (const Made made : { Made::ByOthers, Made::ByTheUpdater }) {
        const CleanRun &clean = cleanRun(made);
        for (int step = 1; step <= clean.steps.size(); ++step) {
            const Outcome outcome = clean.outcomes[step - 1];
            QTest::addRow("%s %d %s: %s", made == Made::ByOthers ? "made by others," : "with the player's files,", step,
                          qPrintable(clean.stepNames[step - 1]), outcomes.valueToKey(int(outcome)))
                    << made << step << outcome;
        }
    }
}

// Any one operation fails, and the update ends as the row says: either the new installation is
// complete, or the previous one is back byte for byte with nothing of it left in the aside
// folder; a second run installs. The player's files never leave the installation.
void tst_PackageInstaller::failureAtEveryStep()
{
    QFETCH(Made, made);
    QFETCH(int, step);
    QFETCH(Outcome, outcome);
    const CleanRun &clean = cleanRun(made);
    Scene scene;
    QVERIFY(scene.setUpUpdate(made));
    FaultyFileSystem fileSystem;
    fileSystem.setFault(FaultyFileSystem::Fault::FailOnce, step);

    MessageCapture log;
    const InstallResult result = installWith(scene, &fileSystem);
    const QString failedStep = fileSystem.steps().value(step - 1);

    QVERIFY2(failedStep.endsWith(QStringLiteral(" FAILED")), qPrintable(failedStep));
    QCOMPARE(result.outcome(), outcome);
    verifyPlayersFilesStayed(scene, made);
    if (result.succeeded()) {
        // A file that could not move aside stays and is replaced where the package has it.
        verifyNothingLost(scene, made);
    } else {
        QVERIFY2(!result.needsRecovery(), qPrintable(failedStep));
        QCOMPARE(snapshot(scene.install()), clean.previous.installed);
        QCOMPARE(snapshot(scene.aside()), clean.previous.aside);
        QVERIFY2(!result.detail().isEmpty(), qPrintable(failedStep));
    }
    QVERIFY2(recoverWith(scene) != Recovery::Failed, qPrintable(failedStep));
    QVERIFY(!QFileInfo::exists(scene.work()));
    QVERIFY(!QFileInfo::exists(scene.aside() + QStringLiteral(".replaced")));
    QVERIFY(!QFileInfo::exists(scene.aside() + QStringLiteral(".copies")));

    // A file of the previous installation that could not move aside is no package's now: the
    // next update leaves it where it is too.
    const FileTree first = installedTree(scene.install());
    log.clear();
    const InstallResult again = installWith(scene);
    QVERIFY2(again.succeeded(), qPrintable(again.detail()));
    if (result.succeeded()) {
        FileTree expected = clean.installedFiles;
        for (auto it = first.cbegin(); it != first.cend(); ++it) {
            if (!expected.contains(it.key()))
                expected.insert(it.key(), it.value());
        }
        QCOMPARE(installedTree(scene.install()), expected);
    } else {
        QCOMPARE(snapshot(scene.install()), clean.result.installed);
        QCOMPARE(log.debugLines(), clean.lines);
    }
}

void tst_PackageInstaller::crashAtEveryStep_data()
{
    QTest::addColumn<Made>("made");
    QTest::addColumn<int>("step");
    for (const Made made : { Made::ByOthers, Made::ByTheUpdater }) {
        const CleanRun &clean = cleanRun(made);
        for (int step = 1; step <= clean.steps.size(); ++step)
            QTest::addRow("%s %d %s", made == Made::ByOthers ? "made by others," : "with the player's files,", step,
                          qPrintable(clean.stepNames[step - 1]))
                    << made << step;
    }
}

// The process dies at a step: nothing after it happens. The next start's recovery, cut
// short in turn at its first, second, third... step, ends with a complete installation, the
// player's files in it, and the aside folder as the clean run leaves it (or as it was).
void tst_PackageInstaller::crashAtEveryStep()
{
    QFETCH(Made, made);
    QFETCH(int, step);
    const CleanRun &clean = cleanRun(made);
    Scene scene;
    QVERIFY(scene.setUpUpdate(made));
    {
        FaultyFileSystem dying;
        dying.setFault(FaultyFileSystem::Fault::DieFrom, step);
        MessageCapture log;
        installWith(scene, &dying);
    }

    int recoverySteps = 0;
    for (int cut = 1;; ++cut) {
        FaultyFileSystem dying;
        dying.setFault(FaultyFileSystem::Fault::DieFrom, cut);
        recoverWith(scene, &dying);
        recoverySteps = dying.stepCount();
        if (recoverySteps < cut)
            break; // this recovery ran to its end
        QVERIFY(cut < 1000);
    }
    Q_UNUSED(recoverySteps);

    QVERIFY(!QFileInfo::exists(scene.work()));
    QVERIFY(!QFileInfo::exists(scene.aside() + QStringLiteral(".replaced")));
    QVERIFY(!QFileInfo::exists(scene.aside() + QStringLiteral(".copies")));
    const SceneState after = stateOf(scene);
    const SceneState &expected = step <= clean.commitStep ? clean.previous : clean.result;
    QCOMPARE(after.installed, expected.installed);
    QCOMPARE(after.aside, expected.aside);
    MessageCapture log;
    QVERIFY(installWith(scene).succeeded());
    QCOMPARE(snapshot(scene.install()), clean.result.installed);
}

// The swap fails, and so does every step of its undo that takes a placed file back (as when
// whatever held the one file holds the others too): the result says that the installation is
// incomplete, the journal stays, and the next recovery puts the previous installation back.
void tst_PackageInstaller::undoThatCannotCompleteIsReported()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString staging = scene.work() + QStringLiteral("/new/");
    const QString installed = scene.install() + QLatin1Char('/');
    FaultyFileSystem fileSystem;
    fileSystem.failWhen = [&](const QString &operation, const QString &path) {
        return operation == QLatin1String("rename")
                && (path == staging + QStringLiteral("readme.txt -> ") + installed + QStringLiteral("readme.txt")
                    || (path.startsWith(installed) && path.contains(QStringLiteral(" -> ") + staging)));
    };

    MessageCapture log;
    const InstallResult result = installWith(scene, &fileSystem);

    QVERIFY(!result.succeeded());
    QVERIFY(result.needsRecovery());
    QVERIFY(result.isRetryable());
    QCOMPARE(result.path(), scene.install());
    QVERIFY2(result.detail().contains(QStringLiteral("readme.txt")), qPrintable(result.detail()));
    QVERIFY(QFileInfo::exists(scene.work() + QStringLiteral("/journal")));

    QCOMPARE(recoverWith(scene), Recovery::RestoredPrevious);
    QCOMPARE(snapshot(scene.install()), previous.installed);
    QCOMPARE(snapshot(scene.aside()), previous.aside);
    QVERIFY(!QFileInfo::exists(scene.work()));
}

void tst_PackageInstaller::fileInUseUndoesEverything()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const SceneState before = stateOf(scene);
    // As on Windows while the server runs: the file can be neither moved aside nor replaced.
    const QString inUse = scene.install() + QStringLiteral("/TolvaServer1.exe");
    FaultyFileSystem fileSystem;
    fileSystem.failWhen = [inUse](const QString &, const QString &path) {
        return path.startsWith(inUse + QStringLiteral(" -> "));
    };

    MessageCapture log;
    QTemporaryDir logFolder;
    auto supportLog = std::make_unique<SupportLog>(logFolder.path());
    const InstallResult result = installWith(scene, &fileSystem);
    supportLog.reset();

    QCOMPARE(result.outcome(), Outcome::FileInUse);
    QCOMPARE(result.path(), QStringLiteral("TolvaServer1.exe"));
    QVERIFY(result.isRetryable());
    QVERIFY(!result.showsErrorBox());
    QCOMPARE(log.debugLines(), (QStringList{ "true", "true", "false", "true", "false" }));
    // The support log counts the files moved aside and names those that stayed, once.
    const QString supportText = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    QVERIFY2(supportText.contains(QStringLiteral("files moved aside: 3; could not move: data/saves/slot1, TolvaServer1.exe\n")),
             qPrintable(supportText));
    QVERIFY2(!supportText.contains(QStringLiteral(" true\n")) && !supportText.contains(QStringLiteral(" false\n")),
             qPrintable(supportText));
    QCOMPARE(snapshot(scene.install()), before.installed);
    QCOMPARE(snapshot(scene.aside()), before.aside);
    QVERIFY(!QFileInfo::exists(scene.work()));

    // Retry once the program has ended.
    log.clear();
    QVERIFY(installWith(scene).succeeded());
    QCOMPARE(snapshot(scene.install()), cleanResult.installed);
}

void tst_PackageInstaller::journalIsSyncedWhereItMatters_data()
{
    QTest::addColumn<QString>("refusedSync"); // the file whose sync the disk refuses, if any
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("needsRecovery");

    QTest::newRow("every sync goes through") << QString() << Outcome::FileInUse << false;
    QTest::newRow("the plan's sync refused") << "journal.new" << Outcome::WriteFailed << false;
    // The undo is complete, but the journal that says so may not be on the disk: it stays,
    // and the result asks for the recovery at the next start.
    QTest::newRow("the undo's ending's sync refused") << "journal" << Outcome::WriteFailed << true;
}

// The plan must be on the disk before the first file moves, and an undo's ending before the
// staging folder goes (a power cut after it would leave staged files missing that read as
// placed): both are synced, and a sync the disk refuses fails them as a refused write would.
void tst_PackageInstaller::journalIsSyncedWhereItMatters()
{
    QFETCH(QString, refusedSync);
    QFETCH(Outcome, outcome);
    QFETCH(bool, needsRecovery);

    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString journal = scene.work() + QStringLiteral("/journal");
    const QString inUse = scene.install() + QStringLiteral("/TolvaServer1.exe -> ");
    FaultyFileSystem fileSystem;
    // As in fileInUseUndoesEverything: the swap fails, and is undone.
    fileSystem.failWhen = [&](const QString &operation, const QString &path) {
        return path.startsWith(inUse)
                || (operation == QLatin1String("sync") && !refusedSync.isEmpty()
                    && path == scene.work() + QLatin1Char('/') + refusedSync);
    };

    MessageCapture log;
    const InstallResult result = installWith(scene, &fileSystem);

    QCOMPARE(result.outcome(), outcome);
    QCOMPARE(result.needsRecovery(), needsRecovery);
    const QStringList steps = fileSystem.steps();
    const int plan = steps.indexOf(QStringLiteral("writeDurably ") + journal);
    QVERIFY2(plan >= 0, qPrintable(steps.join(QLatin1Char('\n'))));
    QCOMPARE(steps.value(plan + 1).section(QLatin1Char(' '), 0, 1), QStringLiteral("sync ") + journal + QStringLiteral(".new"));
    QVERIFY(!QFileInfo::exists(journal + QStringLiteral(".new")));
    if (refusedSync == QLatin1String("journal.new")) {
        QCOMPARE(result.detail(), QStringLiteral("journal not written"));
        QCOMPARE(steps.mid(plan + 2), QStringList{ QStringLiteral("removeTree ") + scene.work() }); // nothing moved
    } else {
        // The last line appended to the journal is the undo's ending, synced at once.
        const int ending = steps.lastIndexOf(QStringLiteral("append ") + journal);
        QVERIFY(ending > plan);
        QCOMPARE(steps.value(ending + 1).section(QLatin1Char(' '), 0, 1), QStringLiteral("sync ") + journal);
        QCOMPARE(QFileInfo::exists(journal), needsRecovery);
    }
    QCOMPARE(snapshot(scene.install()), previous.installed);
    QCOMPARE(snapshot(scene.aside()), previous.aside);

    // A journal kept because its ending may not have reached the disk is followed at the next
    // start: the previous installation stays, and then the update goes in.
    QCOMPARE(recoverWith(scene), needsRecovery ? Recovery::RestoredPrevious : Recovery::NothingFound);
    QVERIFY(!QFileInfo::exists(scene.work()));
    QCOMPARE(snapshot(scene.install()), previous.installed);
    QVERIFY(installWith(scene).succeeded());
    QCOMPARE(snapshot(scene.install()), cleanResult.installed);
}

void tst_PackageInstaller::heldFileIsWaitedOut_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("heldFile"); // relative to the scene's base

    QTest::newRow("moving aside") << "moveAcross" << "home/Tolva/TolvaServer1.exe";
    QTest::newRow("moving into place") << "rename" << "home/Tolva.update/new/TolvaServer1.exe";
}

// A scanner holds the file for two tries; the third goes through and the update completes,
// with the wait reported by the file's name and its end by an empty one.
void tst_PackageInstaller::heldFileIsWaitedOut()
{
    QFETCH(QString, operation);
    QFETCH(QString, heldFile);

    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString held = scene.base() + QLatin1Char('/') + heldFile + QStringLiteral(" -> ");
    FaultyFileSystem fileSystem;
    int refusals = 0;
    fileSystem.heldWhen = [&](const QString &op, const QString &path) {
        return op == operation && path.startsWith(held) && ++refusals <= 2;
    };
    PackageInstaller installer(scene.locations(), &fileSystem);
    QStringList reports;
    installer.setHeldFileHandler([&reports](const QString &fileName) { reports += fileName; }, 1000);

    MessageCapture log;
    const InstallResult result = installer.install(scene.packagePath());

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(refusals, 3);
    QCOMPARE(fileSystem.steps().filter(held).size(), 3);
    QCOMPARE(fileSystem.steps().filter(QStringLiteral(" FAILED")).size(), 2);
    QCOMPARE(reports, (QStringList{ QStringLiteral("TolvaServer1.exe"), QString() }));
    verifyNothingLost(scene);
    QCOMPARE(log.debugLines(), cleanLines);
}

// The file stays held: each of its steps waits out the patience, then the swap is undone as
// for any file in use.
void tst_PackageInstaller::heldFileThatNeverFreesUndoesEverything()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const SceneState before = stateOf(scene);
    const QString inUse = scene.install() + QStringLiteral("/TolvaServer1.exe -> ");
    FaultyFileSystem fileSystem;
    fileSystem.heldWhen = [inUse](const QString &, const QString &path) { return path.startsWith(inUse); };
    PackageInstaller installer(scene.locations(), &fileSystem);
    QStringList reports;
    // Waits of 100 and 200 ms: three tries per step.
    installer.setHeldFileHandler([&reports](const QString &fileName) { reports += fileName; }, 300);

    MessageCapture log;
    const InstallResult result = installer.install(scene.packagePath());

    QCOMPARE(result.outcome(), Outcome::FileInUse);
    QCOMPARE(result.path(), QStringLiteral("TolvaServer1.exe"));
    QVERIFY(!result.needsRecovery());
    // Moved aside, then moved out of the new file's way: both held, both tried three times.
    QCOMPARE(fileSystem.steps().filter(inUse).size(), 6);
    QCOMPARE(reports, (QStringList{ "TolvaServer1.exe", "", "TolvaServer1.exe", "" }));
    QCOMPARE(snapshot(scene.install()), before.installed);
    QCOMPARE(snapshot(scene.aside()), before.aside);
    QVERIFY(!QFileInfo::exists(scene.work()));
}

// While the swap waits for a held file, something appears where it was to go (another program
// wrote a file of that name into the aside folder): the next try would go over it, so the wait
// ends at once and the file stays, as one that cannot move aside. What appeared is untouched.
void tst_PackageInstaller::heldFileIsNotTriedAgainOverAFileThatAppeared()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString held = scene.install() + QStringLiteral("/TolvaServer1.exe -> ");
    const QString target = scene.aside() + QStringLiteral("/TolvaServer1.exe");
    FaultyFileSystem fileSystem;
    fileSystem.heldWhen = [&](const QString &operation, const QString &path) {
        return operation == QLatin1String("moveAcross") && path.startsWith(held);
    };
    PackageInstaller installer(scene.locations(), &fileSystem);
    QStringList reports;
    installer.setHeldFileHandler([&](const QString &fileName) {
        reports += fileName;
        if (!fileName.isEmpty())
            QVERIFY(writeFile(target, "appeared meanwhile"));
    }, 5000);

    MessageCapture log;
    const InstallResult result = installer.install(scene.packagePath());

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    // The first try, and the one after the first wait; none after the file appeared.
    QCOMPARE(fileSystem.steps().filter(QStringLiteral("moveAcross ") + held).size(), 2);
    QCOMPARE(reports, (QStringList{ QStringLiteral("TolvaServer1.exe"), QString() }));
    QCOMPARE(readFile(target), QByteArray("appeared meanwhile"));
    QCOMPARE(log.debugLines(), (QStringList{ "true", "true", "false", "true", "false" }));
    verifyNothingLost(scene);
}

// The real file system's refusal: on Linux the immutable flag makes renames of the file fail
// with a permission error, as a held file does on Windows. The flag goes when the wait begins.
void tst_PackageInstaller::immutableFileIsWaitedOut()
{
#ifndef Q_OS_LINUX
    QSKIP("the immutable flag is Linux's");
#else
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const QString held = scene.install() + QStringLiteral("/TolvaServer1.exe");
    if (QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("+i"), held }) != 0)
        QSKIP("chattr +i does not work here (needs root and a file system with the flag)");
    PackageInstaller installer(scene.locations());
    QStringList reports;
    installer.setHeldFileHandler([&reports, held](const QString &fileName) {
        reports += fileName;
        if (!fileName.isEmpty())
            QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), held });
    });

    MessageCapture log;
    const InstallResult result = installer.install(scene.packagePath());
    QProcess::execute(QStringLiteral("chattr"), { QStringLiteral("-i"), held }); // whatever happened

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(reports, (QStringList{ QStringLiteral("TolvaServer1.exe"), QString() }));
    verifyNothingLost(scene);
    QCOMPARE(log.debugLines(), cleanLines);
#endif
}

void tst_PackageInstaller::folderInTheWayUndoesEverything()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate(withPrograms({ { QStringLiteral(".config"), "a file now" },
                                             { QStringLiteral("readme.txt"), "new" } })));
    const SceneState before = stateOf(scene);

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QCOMPARE(result.outcome(), Outcome::PathBlocked);
    QCOMPARE(result.obstacle(), InstallResult::Obstacle::Folder);
    QCOMPARE(result.path(), QStringLiteral(".config"));
    QVERIFY(result.isRetryable());
    QCOMPARE(snapshot(scene.install()), before.installed);
    QCOMPARE(snapshot(scene.aside()), before.aside);
    QVERIFY(!QFileInfo::exists(scene.work()));
}

// Windows builds of the framework take a path that ends in ".lnk" for a shell link and list
// the root of the drive for a real folder of that name; such folders are updated like any
// other, in the installation, the aside folder and the staging folder.
void tst_PackageInstaller::foldersNamedLikeShortcutsAreFolders()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate(withPrograms({ { QStringLiteral("docs.lnk/manual.txt"), "new manual" },
                                             { QStringLiteral("docs.lnk/inner.lnk/deep.txt"), "deep" } })));
    QVERIFY(writeTree(scene.install(), { { QStringLiteral("docs.lnk/manual.txt"), "old manual" },
                                         { QStringLiteral("docs.lnk/notes.txt"), "notes" } }));

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    const QString installed = scene.install() + QStringLiteral("/docs.lnk/");
    QCOMPARE(readFile(installed + QStringLiteral("manual.txt")), QByteArray("new manual"));
    QCOMPARE(readFile(installed + QStringLiteral("inner.lnk/deep.txt")), QByteArray("deep"));
    QVERIFY(!QFileInfo::exists(installed + QStringLiteral("notes.txt")));
    const QString aside = scene.aside() + QStringLiteral("/docs.lnk/");
    QCOMPARE(readFile(aside + QStringLiteral("manual.txt")), QByteArray("old manual"));
    QCOMPARE(readFile(aside + QStringLiteral("notes.txt")), QByteArray("notes"));
    QVERIFY(!QFileInfo::exists(scene.work()));
}

void tst_PackageInstaller::linksAtEntryNamesAreReplacedNotFollowed()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate(withPrograms({ { QStringLiteral(".settings"), "packaged settings" },
                                             { QStringLiteral("dangling.dat"), "packaged data" } })));
    QVERIFY(writeFile(scene.outside() + QStringLiteral("/settings.txt"), "the user's settings"));
    QVERIFY(QFile::link(scene.outside() + QStringLiteral("/settings.txt"),
                        scene.install() + QStringLiteral("/.settings")));
    // Broken: not listed among the files to move aside, so it is still there when placing.
    QVERIFY(QFile::link(scene.outside() + QStringLiteral("/missing.dat"),
                        scene.install() + QStringLiteral("/dangling.dat")));
    const QStringList outsideBefore = snapshot(scene.outside());

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(snapshot(scene.outside()), outsideBefore);
    for (const QString &name : { QStringLiteral(".settings"), QStringLiteral("dangling.dat") })
        QVERIFY2(!QFileInfo(scene.install() + QLatin1Char('/') + name).isSymLink(), qPrintable(name));
    const FileTree installed = installedTree(scene.install());
    QCOMPARE(installed.value(QStringLiteral(".settings")), QByteArray("packaged settings"));
    QCOMPARE(installed.value(QStringLiteral("dangling.dat")), QByteArray("packaged data"));
}

void tst_PackageInstaller::linkToFolderInTheWayIsAnError()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link writes shell links on Windows, which the file system does not follow");
#endif
    Scene scene;
    QVERIFY(scene.setUpUpdate(withPrograms({ { QStringLiteral(".cache/index.bin"), "packaged" } })));
    QVERIFY(writeFile(scene.outside() + QStringLiteral("/cache/index.bin"), "the user's index"));
    QVERIFY(QFile::link(scene.outside() + QStringLiteral("/cache"), scene.install() + QStringLiteral("/.cache")));
    const SceneState before = stateOf(scene);

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QCOMPARE(result.outcome(), Outcome::PathBlocked);
    QCOMPARE(result.obstacle(), InstallResult::Obstacle::Link);
    QCOMPARE(result.path(), QStringLiteral(".cache"));
    QCOMPARE(snapshot(scene.base()), before.all);
}

// A link to a user's folder went aside with the previous installation. The next update must
// not move the installation's files through it into the user's folder.
void tst_PackageInstaller::linkMovedAsideEarlierIsNotFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link writes shell links on Windows, which the file system does not follow");
#endif
    Scene scene;
    const FileTree packageTree = withPrograms({ { QStringLiteral("linked/a.txt"), "packaged" } });
    QVERIFY(QDir().mkpath(scene.temp()));
    QVERIFY(writePackage(scene.packagePath(), packageTree));
    QVERIFY(writeFile(scene.outside() + QStringLiteral("/a.txt"), "the user's file"));
    QVERIFY(writeFile(scene.install() + QStringLiteral("/TolvaServer1.exe"), "old"));
    QVERIFY(QFile::link(scene.outside(), scene.install() + QStringLiteral("/linked")));
    const QStringList outsideBefore = snapshot(scene.outside());

    MessageCapture log;
    QVERIFY(installWith(scene).succeeded());
    QVERIFY(QFileInfo(scene.aside() + QStringLiteral("/linked")).isSymLink());
    log.clear();
    const InstallResult second = installWith(scene);

    QVERIFY2(second.succeeded(), qPrintable(second.detail()));
    QCOMPARE(snapshot(scene.outside()), outsideBefore);
    // linked/a.txt could not go aside through the link: it stayed and was replaced.
    QCOMPARE(log.debugLines(), (QStringList{ "false", "true", "true", "true", "true" }));
    QCOMPARE(installedTree(scene.install()), packageTree);
}

void tst_PackageInstaller::asideFolderThatIsALink()
{
    Scene scene;
    QVERIFY(QDir().mkpath(scene.temp()));
    QVERIFY(writePackage(scene.packagePath(), package));
    QVERIFY(writeTree(scene.install(), previousInstallation));
    QVERIFY(writeFile(scene.outside() + QStringLiteral("/readme.txt"), "the user's readme"));
    QVERIFY(QFile::link(scene.outside(), scene.aside()));
    const QStringList outsideBefore = snapshot(scene.outside());

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(log.debugLines(), (QStringList{ "false", "false", "false", "false", "false" }));
    QCOMPARE(snapshot(scene.outside()), outsideBefore);
}

void tst_PackageInstaller::cancelBeforeTheSwap()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    const SceneState before = stateOf(scene);
    PackageInstaller *installer = nullptr;
    bool accepted = false;
    FaultyFileSystem fileSystem;
    fileSystem.beforeStep = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("unpacked") && !accepted)
            accepted = installer->cancel();
    };
    PackageInstaller cancelled(scene.locations(), &fileSystem);
    installer = &cancelled;

    MessageCapture log;
    const InstallResult result = cancelled.install(scene.packagePath());

    QVERIFY(accepted);
    QCOMPARE(result.outcome(), Outcome::Cancelled);
    QVERIFY(!result.isRetryable() && !result.showsErrorBox());
    QVERIFY(log.debugLines().isEmpty());
    QCOMPARE(snapshot(scene.base()), before.all);
}

// The close comes while a large entry inflates, with other entries unpacking beside it: every
// thread stops at its next piece, the staging folder goes, and nothing else changed.
void tst_PackageInstaller::cancelWhileALargeEntryInflates()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    RawZipWriter writer = writerWithPrograms();
    const int largeSize = 64 * 1024 * 1024;
    QByteArray large = randomBytes(largeSize / 4, 21);
    large += QByteArray(largeSize - large.size(), 'x');
    writer.add(RawZipEntry::file("data/large.pak", large, RawZipEntry::Deflated));
    for (int i = 0; i < 200; ++i)
        writer.add(RawZipEntry::file("data/small" + QByteArray::number(i), randomBytes(200000, quint32(i)),
                                     RawZipEntry::Deflated));
    QVERIFY(writer.writeTo(scene.packagePath()));
    const SceneState before = stateOf(scene);

    PackageInstaller *installer = nullptr;
    FaultyFileSystem fileSystem;
    int pieces = 0;
    int piecesAfterTheCancel = 0;
    qint64 writtenAtTheCancel = -1;
    fileSystem.whileUnpacking = [&](const InstallFileSystem::UnpackProgress &goOn, qint64 written) {
        if (writtenAtTheCancel >= 0)
            ++piecesAfterTheCancel;
        else if (++pieces == 40) {
            writtenAtTheCancel = written;
            installer->cancel();
        }
        return goOn(written);
    };
    PackageInstaller cancelled(scene.locations(), &fileSystem);
    installer = &cancelled;

    MessageCapture log;
    const InstallResult result = cancelled.install(scene.packagePath());

    QCOMPARE(result.outcome(), Outcome::Cancelled);
    QVERIFY2(writtenAtTheCancel > 0 && writtenAtTheCancel < largeSize, qPrintable(QString::number(writtenAtTheCancel)));
    QVERIFY2(piecesAfterTheCancel < ParallelUnpack::threadsFor(205), qPrintable(QString::number(piecesAfterTheCancel)));
    QVERIFY(!QFileInfo::exists(scene.work()));
    QCOMPARE(snapshot(scene.base()), before.all);
    QVERIFY(log.debugLines().isEmpty());
}

void tst_PackageInstaller::cancelDuringTheSwapIsRefused()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    PackageInstaller *installer = nullptr;
    int answers = 0;
    bool accepted = false;
    FaultyFileSystem fileSystem;
    fileSystem.beforeStep = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("moveAcross")) {
            QVERIFY(installer->isSwapping());
            accepted |= installer->cancel();
            ++answers;
        }
    };
    PackageInstaller swapping(scene.locations(), &fileSystem);
    installer = &swapping;

    MessageCapture log;
    const InstallResult result = swapping.install(scene.packagePath());

    QVERIFY(answers > 0);
    QVERIFY(!accepted);
    QVERIFY(result.succeeded());
    QCOMPARE(snapshot(scene.install()), cleanResult.installed);
}

void tst_PackageInstaller::staleStagingRemovedAtStart()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    QVERIFY(writeFile(scene.work() + QStringLiteral("/new/TolvaServer1.exe"), "half unpack"));
    const SceneState before = stateOf(scene);

    QCOMPARE(recoverWith(scene), Recovery::StagingRemoved);
    QVERIFY(!QFileInfo::exists(scene.work()));
    QCOMPARE(snapshot(scene.install()), before.installed);
    QCOMPARE(snapshot(scene.aside()), before.aside);
    QCOMPARE(recoverWith(scene), Recovery::NothingFound);
}

void tst_PackageInstaller::damagedJournalLeftAlone()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    QVERIFY(writeFile(scene.work() + QStringLiteral("/journal"), "tolva-install-journal 1\ninstall"));
    QVERIFY(writeFile(scene.work() + QStringLiteral("/displaced/readme.txt"), "someone's file"));
    const SceneState before = stateOf(scene);

    QCOMPARE(recoverWith(scene), Recovery::Failed);
    const InstallResult result = installWith(scene);

    QCOMPARE(result.outcome(), Outcome::WriteFailed);
    QVERIFY(result.needsRecovery());
    QCOMPARE(snapshot(scene.base()), before.all);
}

#ifdef Q_OS_UNIX
void tst_PackageInstaller::untrustedJournalLeftAlone_data()
{
    QTest::addColumn<QString>("change");  // what differs from a journal this run would write
    QTest::addColumn<QString>("problem"); // the start of what recovery reports

    QTest::newRow("work folder of another user") << "owner" << "";
    QTest::newRow("work folder others may write") << "mode" << "";
    QTest::newRow("aside folder elsewhere") << "aside" << "the journal names another aside folder";
    QTest::newRow("a path climbing out") << "climb" << "the journal names a path outside";
    QTest::newRow("a path climbing out in the middle") << "climb inside" << "the journal names a path outside";
    QTest::newRow("an absolute path") << "absolute" << "the journal names a path outside";
    QTest::newRow("an empty component") << "empty" << "the journal names a path outside";
    QTest::newRow("a journal that is a link") << "link" << "damaged journal";
}

// A journal whose undo, if it were followed, would put another user's file in the place of a
// program of the installation, and move files outside the installation. Recovery trusts it
// only as this run would have written it, in a work folder only this user may write; any
// other is left alone, and the installation with it.
void tst_PackageInstaller::untrustedJournalLeftAlone()
{
    QFETCH(QString, change);
    QFETCH(QString, problem);
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    QVERIFY(writeFile(scene.outside() + QStringLiteral("/victim.txt"), "a file beside the installation"));
    QVERIFY(writeFile(scene.work() + QStringLiteral("/displaced/TolvaServer1.exe"), "another user's program"));
    QVERIFY(writeFile(scene.work() + QStringLiteral("/new/readme.txt"), "still staged"));

    const QString outsideFromInstall = QStringLiteral("../../outside/victim.txt");
    QString aside = scene.aside();
    QString outsidePath = outsideFromInstall;
    if (change == QLatin1String("aside"))
        aside = scene.outside();
    else if (change == QLatin1String("climb inside"))
        outsidePath = QStringLiteral("data/../../../outside/victim.txt");
    else if (change == QLatin1String("absolute"))
        outsidePath = scene.outside() + QStringLiteral("/victim.txt");
    else if (change == QLatin1String("empty"))
        outsidePath = QStringLiteral("data//victim.txt");
    const bool clean = change == QLatin1String("owner") || change == QLatin1String("mode")
            || change == QLatin1String("aside") || change == QLatin1String("link");
    QByteArray journal = "tolva-install-journal 1\n"
            "install " + QUrl::toPercentEncoding(scene.install(), "/") + "\n"
            "aside " + QUrl::toPercentEncoding(aside, "/") + "\n"
            "install-existed 1\n";
    if (change == QLatin1String("aside"))
        journal += "aside-file victim.txt\n";
    journal += "new-file TolvaServer1.exe\n";
    if (!clean)
        journal += "new-file " + QUrl::toPercentEncoding(outsidePath, "/") + "\n";
    journal += "new-file readme.txt\nplan-end\n";
    const QString journalPath = scene.work() + QStringLiteral("/journal");
    if (change == QLatin1String("link")) {
        QVERIFY(writeFile(scene.outside() + QStringLiteral("/journal"), journal));
        QVERIFY(QFile::link(scene.outside() + QStringLiteral("/journal"), journalPath));
    } else {
        QVERIFY(writeFile(journalPath, journal));
    }
    const QByteArray work = QFile::encodeName(scene.work());
    if (change == QLatin1String("owner"))
        QCOMPARE(::chown(work.constData(), 54321, 54321), 0);
    if (change == QLatin1String("mode"))
        QCOMPARE(::chmod(work.constData(), 0777), 0);
    const SceneState before = stateOf(scene);

    PackageInstaller installer(scene.locations());
    QCOMPARE(installer.recover(), Recovery::Failed);
    QVERIFY2(installer.recoveryProblem().startsWith(problem) && !installer.recoveryProblem().isEmpty(),
             qPrintable(installer.recoveryProblem()));
    QCOMPARE(snapshot(scene.base()), before.all);

    const InstallResult result = installer.install(scene.packagePath());
    QVERIFY(!result.succeeded());
    QVERIFY(result.needsRecovery());
    QVERIFY(result.isRetryable());
    QVERIFY2(result.detail() == installer.recoveryProblem(), qPrintable(result.detail()));
    QCOMPARE(snapshot(scene.base()), before.all);
}
#endif

void tst_PackageInstaller::timestampGoesInWithTheFiles_data()
{
    failureAtEveryStep_data();
}

// The process dies at any step of an installation that brings a newer signed timestamp and
// version: once recovered, the installation holds the new files with the new records, or the
// previous files with the previous records, never the new files with the previous records.
void tst_PackageInstaller::timestampGoesInWithTheFiles()
{
    QFETCH(Made, made);
    QFETCH(int, step);
    const CleanRun &clean = cleanRun(made);
    Scene scene;
    QVERIFY(scene.setUpUpdate(made));
    QVERIFY(InstalledTimestamp::write(scene.install(), 1000));
    QVERIFY(InstalledVersion::write(scene.install(), "1.9"));
    {
        FaultyFileSystem dying;
        dying.setFault(FaultyFileSystem::Fault::DieFrom, step);
        PackageInstaller installer(scene.locations(), &dying);
        installer.setProvenRecords({ 2000, std::nullopt, "1.10" });
        MessageCapture log;
        installer.install(scene.packagePath());
    }
    QVERIFY(recoverWith(scene) != Recovery::Failed);

    const QByteArray timestamp = readFile(InstalledTimestamp::filePath(scene.install())).trimmed();
    const QByteArray version = readFile(InstalledVersion::filePath(scene.install())).trimmed();
    QStringList installed = snapshot(scene.install());
    installed.erase(std::remove_if(installed.begin(), installed.end(),
                                   [](const QString &line) {
                                       return line.startsWith(QLatin1String(".package-timestamp"))
                                               || line.startsWith(QLatin1String(".package-version"));
                                   }),
                    installed.end());
    if (installed == clean.result.installed) {
        QCOMPARE(timestamp, QByteArray("2000"));
        QCOMPARE(version, QByteArray("1.10"));
    } else {
        QCOMPARE(installed, clean.previous.installed);
        QCOMPARE(timestamp, QByteArray("1000"));
        QCOMPARE(version, QByteArray("1.9"));
    }
}

// A first installation (no installation folder yet) of a package proven by a key list that was
// recorded nowhere before: the process dies at any step, and once recovered there is either no
// installation at all, or the new files with the package's time and the key list's version.
void tst_PackageInstaller::firstInstallationRecordsWhatWasProven()
{
    const ProvenRecords proven{ 2000, 7, "1.0" };
    int steps = 0;
    {
        Scene scene;
        QVERIFY(QDir().mkpath(scene.temp()) && writePackage(scene.packagePath(), package));
        FaultyFileSystem counting;
        PackageInstaller installer(scene.locations(), &counting);
        installer.setProvenRecords(proven);
        MessageCapture log;
        QVERIFY(installer.install(scene.packagePath()).succeeded());
        steps = counting.stepCount();
        QCOMPARE(KeyListVersion(scene.install()).read().value, proven.keyListVersion);
        QCOMPARE(InstalledTimestamp::read(scene.install()), proven.timestamp);
    }
    QVERIFY(steps > 5);

    int undone = 0;
    int finished = 0;
    for (int step = 1; step <= steps; ++step) {
        Scene scene;
        QVERIFY(QDir().mkpath(scene.temp()) && writePackage(scene.packagePath(), package));
        {
            FaultyFileSystem dying;
            dying.setFault(FaultyFileSystem::Fault::DieFrom, step);
            PackageInstaller installer(scene.locations(), &dying);
            installer.setProvenRecords(proven);
            MessageCapture log;
            installer.install(scene.packagePath());
        }
        QVERIFY(recoverWith(scene) != Recovery::Failed);
        QVERIFY2(!QFileInfo::exists(scene.work()), qPrintable(QString::number(step)));
        if (!QFileInfo::exists(scene.install())) {
            ++undone;
            continue;
        }
        ++finished;
        FileTree installed = installedTree(scene.install());
        QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray("2000"));
        QCOMPARE(installed.take(QStringLiteral(".keys-version")).trimmed(), QByteArray("7"));
        QCOMPARE(installed.take(QStringLiteral(".package-version")).trimmed(), QByteArray("1.0"));
        for (auto it = package.cbegin(); it != package.cend(); ++it) {
            if (!it.key().endsWith(QLatin1Char('/')))
                QCOMPARE(installed.take(it.key()), it.value());
        }
        QCOMPARE(installed, FileTree());
    }
    QVERIFY(undone > 0 && finished > 0);
}

void tst_PackageInstaller::recordThatCannotBeStagedFailsVisibly_data()
{
    QTest::addColumn<QString>("record");
    QTest::newRow("the signed time") << ".package-timestamp";
    QTest::newRow("the version") << ".package-version";
    QTest::newRow("the key list's version") << ".keys-version";
    QTest::newRow("the installed files") << ".package-files";
}

// What the installation records of itself cannot go in with the files: nothing is swapped, the
// window says why, and the previous installation keeps its own records.
void tst_PackageInstaller::recordThatCannotBeStagedFailsVisibly()
{
    QFETCH(QString, record);
    Scene scene;
    // A folder where the record belongs in the staged package.
    FileTree blocking = package;
    blocking.insert(record + QLatin1Char('/'), QByteArray());
    QVERIFY(scene.setUpUpdate(blocking, Made::ByTheUpdater));
    QVERIFY(InstalledTimestamp::write(scene.install(), 1000));
    QVERIFY(InstalledVersion::write(scene.install(), "1.0"));
    const SceneState before = stateOf(scene);

    PackageInstaller installer(scene.locations());
    installer.setProvenRecords({ 2000, 7, "1.1" });
    MessageCapture log;
    const InstallResult result = installer.install(scene.packagePath());

    QCOMPARE(result.outcome(), Outcome::WriteFailed);
    QVERIFY(result.isRetryable());
    QVERIFY(!result.needsRecovery());
    QCOMPARE(result.path(), scene.install() + QLatin1Char('/') + record);
    QCOMPARE(stateOf(scene).all, before.all);
    QCOMPARE(InstalledTimestamp::read(scene.install()), std::optional<qint64>(1000));
    QCOMPARE(InstalledVersion::recorded(scene.install()).value->text(), QByteArray("1.0"));
}

// A release without a version leaves the version of the last one that had one: a later
// release of a lower version is still refused.
void tst_PackageInstaller::releaseWithoutVersionKeepsTheRecord()
{
    Scene scene;
    QVERIFY(scene.setUpUpdate());
    QVERIFY(InstalledVersion::write(scene.install(), "2.0"));
    PackageInstaller installer(scene.locations());
    installer.setProvenRecords({ 2000, std::nullopt, QByteArray() });
    MessageCapture log;
    QVERIFY(installer.install(scene.packagePath()).succeeded());
    QCOMPARE(InstalledTimestamp::read(scene.install()), std::optional<qint64>(2000));
    QCOMPARE(InstalledVersion::recorded(scene.install()).value->text(), QByteArray("2.0"));
}

void tst_PackageInstaller::playersFilesStay_data()
{
    QTest::addColumn<QByteArray>("record"); // what .package-files holds; empty: there is none
    QTest::addColumn<bool>("recorded");     // whether it is a record the updater takes

    const QByteArray written = InstalledFiles::serialize(previousInstallation.keys());
    QTest::newRow("recorded") << written << true;
    QTest::newRow("no record") << QByteArray() << false;
    QTest::newRow("a record cut short") << written.left(written.size() - 4) << false;
    QTest::newRow("a record of another format")
            << QByteArray(written).replace("tolva-package-files 1", "tolva-package-files 2") << false;
}

// With the record of what its package installed, an update leaves every other file of the
// installation where it is (the player's saves, settings, screenshots) and copies it aside, so
// that the aside folder still holds the whole previous installation; what the package takes
// the path of goes aside as always. Without a record it can take, everything moves aside. Either
// way the new installation records exactly the files of its package, and the debug lines are
// one per file in the order of the walk.
void tst_PackageInstaller::playersFilesStay()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, recorded);
    Scene scene;
    QVERIFY(scene.setUpUpdate(Made::ByTheUpdater));
    const QString recordPath = InstalledFiles::filePath(scene.install());
    QVERIFY(QFile::remove(recordPath));
    if (!record.isEmpty())
        QVERIFY(writeFile(recordPath, record));

    MessageCapture log;
    const InstallResult result = installWith(scene);

    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    FileTree installed = expectedUpdate().installed;
    if (recorded) {
        for (const QString &file : stayingFiles)
            installed.insert(file, playersFiles.value(file));
    }
    QCOMPARE(installedTree(scene.install()), installed);
    FileTree aside = expectedUpdate().aside;
    for (auto it = playersFiles.cbegin(); it != playersFiles.cend(); ++it)
        aside.insert(it.key(), it.value());
    QCOMPARE(readTree(scene.aside()), aside);
    // data/maps/first.map, data/maps/old.map, data/saves/slot1 (a folder in its way), emptydir,
    // media/intro.bin/keep.txt, notes.txt, readme.txt, saves/profile.sav, screenshots/shot1.png,
    // settings.user, TolvaServer1.exe
    QCOMPARE(log.debugLines(), (QStringList{ "true", "true", "false", "true", "true", "true", "true", "true",
                                             "true", "true", "true" }));
    QVERIFY(!QFileInfo::exists(scene.aside() + QStringLiteral(".copies")));
    QVERIFY(!QFileInfo::exists(scene.work()));

    const std::optional<QStringList> files = InstalledFiles::parse(readFile(recordPath));
    QVERIFY(files);
    QStringList packageFiles;
    for (auto it = package.cbegin(); it != package.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            packageFiles += it.key();
    }
    QStringList listed = *files;
    listed.sort();
    QCOMPARE(listed, packageFiles);
    QCOMPARE(InstalledFiles::read(scene.install()).state(), InstalledFiles::State::Recorded);
}

QTEST_GUILESS_MAIN(tst_PackageInstaller)
#include "tst_packageinstaller.moc"
