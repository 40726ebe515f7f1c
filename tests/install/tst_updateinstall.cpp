#include "ui/update.h"

#include "closedport.h"
#include "messagecapture.h"
#include "install/shortcut.h"
#include "installfixture.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// The map's 70000 bytes are more than 64 KiB, so code that works in blocks of up to that size
// needs more than one for it.
const FileTree package = {
    { QStringLiteral("TolvaServer1.exe"), "server one" },
    { QStringLiteral("TolvaServer2.exe"), "server two" },
    { QStringLiteral("TolvaClient1.exe"), "client one" },
    { QStringLiteral("TolvaClient2.exe"), "client two" },
    { QStringLiteral("data/maps/first.map"), QByteArray(70000, 'm') },
    { QStringLiteral("readme.txt"), "new" },
};

// What the message box showed before the test closed it.
struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QStringList buttonTexts;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

} // namespace

class tst_UpdateInstall : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstInstallation_data();
    void firstInstallation();
    void updateOverPreviousInstallation();
    void failedUnpacking_data();
    void failedUnpacking();
    void serverBesideProgramSilencesResult_data();
    void serverBesideProgramSilencesResult();
    void shortcutsReplacedOnSecondRun();
    void folderNamedLikeShortcutStays();
    void missingDesktopFolderIsCreated();
    void finishedDownloadInstallsHalfASecondLater();
    void windowGoneBeforeTheTimerInstallsNothing();

private:
    void makeUpdate(const QString &tempName = QStringLiteral("tmp"));
    int runInstall();
    void verifyInstalledPackage();
    void verifyShortcuts(const QStringList &skipped = {});
    QString packagePath() const { return settings.tempFolder + QStringLiteral("/Tolva.zip"); }
    // Files of a previous installation end up here, under the same relative paths.
    QString movedFolder() const { return settings.tempFolder + QStringLiteral("/Tolva"); }

    // Members are destroyed in reverse order, so without cleanup() too the window would go before
    // the log and the folder.
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MessageCapture> log;
    std::unique_ptr<Update> update;
    UpdateSettings settings;
    QList<ShownBox> shownBoxes;
    ClosedPort closedPort;
};

void tst_UpdateInstall::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    // Has to exist before makeUpdate() builds the window, because that method waits for a line
    // which the download writes to the log.
    log = std::make_unique<MessageCapture>();
    shownBoxes.clear();
}

void tst_UpdateInstall::cleanup()
{
    // The window goes first, while the log and the folder it works with still exist.
    update.reset();
    log.reset();
    sandbox.reset();
}

// The window's constructor starts a download; it fails against a closed port, for good since
// no automatic try is allowed. Only then may the test place a package.
void tst_UpdateInstall::makeUpdate(const QString &tempName)
{
    // Nothing listens there: the window's own download fails at once.
    const quint16 port = closedPort.port();
    QVERIFY(port != 0);
    settings.packageUrl = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(port);
    settings.tempFolder = sandbox->filePath(tempName);
    // This folder is not among those created below. The tests of the delay rely on that: they take
    // its absence as proof that nothing was installed.
    settings.installFolder = QDir::toNativeSeparators(sandbox->filePath(QStringLiteral("home/Tolva")));
    settings.desktopFolder = sandbox->filePath(QStringLiteral("home/Desktop"));
    settings.programFolder = sandbox->filePath(QStringLiteral("bin"));
    settings.retryDelaysMs.clear(); // one refused try, then quiet: the test places the package
    for (const QString &folder : { settings.tempFolder, settings.desktopFolder, settings.programFolder })
        QVERIFY(QDir().mkpath(folder));

    update = std::make_unique<Update>(settings);
    // The worker's last line: written after "Finished", once it has given up.
    QTRY_VERIFY_WITH_TIMEOUT(!log->debugLines().filter(QRegularExpression(QStringLiteral("^Download failed:"))).isEmpty(),
                             10000);
    // The path must be free of anything the refused download left before a test puts its package
    // there.
    QTRY_VERIFY(!QFileInfo::exists(packagePath()));
    // Several tests compare the complete log, so the lines of the refused download must not stay
    // in it.
    log->clear();
}

// Runs the install sequence inside the application's event loop, as the program does, and
// returns the loop's exit code: 0 once the sequence asked to quit, 1 if it never did.
// Any message box is recorded and closed with Enter, which presses its default button.
int tst_UpdateInstall::runInstall()
{
    QTimer boxCloser;
    connect(&boxCloser, &QTimer::timeout, this, [this] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        QStringList texts;
        for (QAbstractButton *button : box->buttons())
            texts << button->text();
        shownBoxes.append({ box->windowTitle(), box->text(), box->standardButtons(), texts, box->icon() });
        QTest::keyClick(box, Qt::Key_Return); // a box it leaves open is recorded again
    });
    boxCloser.start(20);

    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    giveUp.start(30000);

    QTimer::singleShot(0, update.get(), &Update::slotInstall);
    return QCoreApplication::exec();
}

void tst_UpdateInstall::verifyInstalledPackage()
{
    QCOMPARE(installedTree(settings.installFolder), package);
}

void tst_UpdateInstall::verifyShortcuts(const QStringList &skipped)
{
    for (const ExpectedShortcut &shortcut : expectedShortcuts) {
        if (skipped.contains(shortcut.name))
            continue;
        const QFileInfo link(shortcutPath(shortcut.name, settings.desktopFolder));
        QVERIFY2(link.isSymLink(), qPrintable(link.filePath()));
        // QDir turns the native separators in installFolder back into '/', the form in which
        // symLinkTarget() reports a path.
        QCOMPARE(link.symLinkTarget(), QDir(settings.installFolder).filePath(shortcut.program));
    }
}

void tst_UpdateInstall::firstInstallation_data()
{
    QTest::addColumn<QString>("tempName");
    QTest::newRow("plain temporary folder") << QStringLiteral("tmp");
    // The space and the non-ASCII characters become part of packagePath(), so the package is only
    // found if each path conversion on the way keeps them.
    QTest::newRow("temporary folder with non-ASCII name") << QStringLiteral("临时 文件");
}

void tst_UpdateInstall::firstInstallation()
{
    QFETCH(QString, tempName);
    makeUpdate(tempName);
    QVERIFY(writePackage(packagePath(), package));
    // The sequence has to delete this file but keep Tolva.zip, which lies in the same folder.
    QVERIFY(writeFile(settings.tempFolder + QStringLiteral("/TolvaServer.zip"), "stale"));

    QCOMPARE(runInstall(), 0);

    // Each old file adds a line of its own when it is moved. With nothing installed before, the
    // unpacking result is the only line.
    QCOMPARE(log->debugLines(), QStringList{ QStringLiteral("Zip ret:  0") });
    QVERIFY(shownBoxes.isEmpty());
    verifyInstalledPackage();
    verifyShortcuts();
    QVERIFY(QFileInfo(packagePath()).isFile());
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/TolvaServer.zip")));
    QVERIFY(!QFileInfo::exists(movedFolder()));
}

void tst_UpdateInstall::updateOverPreviousInstallation()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));
    QVERIFY(writeTree(settings.installFolder, {
            { QStringLiteral("TolvaServer1.exe"), "old server one" },
            { QStringLiteral("data/maps/first.map"), "old map" },
            { QStringLiteral("data/maps/old.map"), "retired map" },
            { QStringLiteral("data/saves/slot1"), "blocked save" },
            { QStringLiteral("logs/.hidden"), "hidden" },
            { QStringLiteral("readme.txt"), "old" },
    }));
    // From an earlier run: a folder where one file should go, and a file to be replaced.
    QVERIFY(writeFile(movedFolder() + QStringLiteral("/data/saves/slot1/older"), "older save"));
    QVERIFY(writeFile(movedFolder() + QStringLiteral("/readme.txt"), "older"));

    QCOMPARE(runInstall(), 0);

    // collectFiles order: data/maps/first.map, data/maps/old.map, data/saves/slot1,
    // readme.txt, TolvaServer1.exe; the hidden file is not listed.
    QCOMPARE(log->debugLines(), (QStringList{ "true", "true", "false", "true", "true", "Zip ret:  0" }));
    const FileTree moved = readTree(movedFolder());
    QCOMPARE(moved, (FileTree{
            { QStringLiteral("TolvaServer1.exe"), "old server one" },
            { QStringLiteral("data/maps/first.map"), "old map" },
            { QStringLiteral("data/maps/old.map"), "retired map" },
            { QStringLiteral("data/saves/slot1/older"), "older save" },
            { QStringLiteral("readme.txt"), "old" },
    }));
    // The file that could not move and the hidden one stay beside the new installation.
    FileTree expected = package;
    expected.insert(QStringLiteral("data/saves/slot1"), "blocked save");
    expected.insert(QStringLiteral("logs/.hidden"), "hidden");
    QCOMPARE(installedTree(settings.installFolder), expected);
    verifyShortcuts();
}

void tst_UpdateInstall::failedUnpacking_data()
{
    QTest::addColumn<QByteArray>("packageBytes"); // empty: no package at all
    // Begins with the signature of a ZIP local header but has no central directory, so the first
    // four bytes are not enough to reject it.
    QTest::newRow("not a ZIP archive") << QByteArray("PK\x03\x04 this is not a package");
    QTest::newRow("package missing") << QByteArray();
}

void tst_UpdateInstall::failedUnpacking()
{
    QFETCH(QByteArray, packageBytes);
    makeUpdate();
    if (!packageBytes.isEmpty())
        QVERIFY(writeFile(packagePath(), packageBytes));
    QVERIFY(writeFile(settings.tempFolder + QStringLiteral("/TolvaServer.zip"), "stale"));

    QCOMPARE(runInstall(), 0);

    QCOMPARE(shownBoxes.size(), 1);
    QCOMPARE(shownBoxes[0].title, QStringLiteral("错误"));
    QCOMPARE(shownBoxes[0].text, QStringLiteral("文件解压失败!"));
    QCOMPARE(shownBoxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(shownBoxes[0].buttonTexts, QStringList{ QStringLiteral("确定") }); // in Chinese like the rest
    QCOMPARE(shownBoxes[0].icon, QMessageBox::Critical);

    const QStringList lines = log->debugLines();
    QVERIFY2(lines.size() == 1, qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY2(QRegularExpression(QStringLiteral("^Zip ret:  -[1-9][0-9]*$")).match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
    verifyShortcuts();
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/TolvaServer.zip")));
}

void tst_UpdateInstall::serverBesideProgramSilencesResult_data()
{
    QTest::addColumn<bool>("goodPackage");
    QTest::newRow("successful unpacking") << true;
    QTest::newRow("failed unpacking") << false;
}

void tst_UpdateInstall::serverBesideProgramSilencesResult()
{
    QFETCH(bool, goodPackage);
    makeUpdate();
    if (goodPackage)
        QVERIFY(writePackage(packagePath(), package));
    // This file is the switch under test: while it lies in programFolder the "Zip ret" line is not
    // logged, but the box for a failed unpacking still appears.
    QVERIFY(writeFile(settings.programFolder + QStringLiteral("/Server.exe"), "server"));

    QCOMPARE(runInstall(), 0);

    QVERIFY2(log->debugLines().filter(QStringLiteral("Zip ret")).isEmpty(), qPrintable(log->debugLines().join('|')));
    QCOMPARE(shownBoxes.size(), goodPackage ? 0 : 1);
    verifyShortcuts();
    QCOMPARE(readTree(settings.programFolder), (FileTree{ { QStringLiteral("Server.exe"), "server" } }));
}

void tst_UpdateInstall::shortcutsReplacedOnSecondRun()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));
    // A shortcut of the same name that points at some other program.
    const QString other = sandbox->filePath(QStringLiteral("elsewhere/Other.exe"));
    QVERIFY(writeFile(other, "other"));
    QVERIFY(QFile::link(other, shortcutPath(expectedShortcuts[0].name, settings.desktopFolder)));

    QCOMPARE(runInstall(), 0);
    verifyShortcuts();
    // Uses the same window and the same package again, which works because the sequence leaves
    // Tolva.zip in place.
    QCOMPARE(runInstall(), 0);
    verifyShortcuts();

    QStringList expectedNames;
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        expectedNames += shortcut.name + QStringLiteral(".lnk");
    expectedNames.sort();
    QStringList names = QDir(settings.desktopFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    // Comparing the full listing also catches a second link beside the first, for example under a
    // numbered name.
    QCOMPARE(names, expectedNames);
    // The second run moved the first run's installation aside.
    QCOMPARE(readTree(movedFolder()), package);
    verifyInstalledPackage();
    // Filtered, because the second run also logs a line for each file it moves aside.
    QCOMPARE(log->debugLines().filter(QStringLiteral("Zip ret:  0")).size(), 2);
}

void tst_UpdateInstall::folderNamedLikeShortcutStays()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));
    const QString folder = shortcutPath(expectedShortcuts[1].name, settings.desktopFolder);
    QVERIFY(writeFile(folder + QStringLiteral("/notes.txt"), "mine"));

    QCOMPARE(runInstall(), 0);

    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(!QFileInfo(folder).isSymLink());
    // With a separator at its end the framework reads the folder itself, not the shell link
    // it takes a name ending in ".lnk" for on Windows.
    QCOMPARE(readTree(folder + QLatin1Char('/')), (FileTree{ { QStringLiteral("notes.txt"), "mine" } }));
    // One blocked path must not keep the other shortcuts from being made.
    verifyShortcuts({ expectedShortcuts[1].name });
    verifyInstalledPackage();
}

void tst_UpdateInstall::missingDesktopFolderIsCreated()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));
    // makeUpdate() has created the folder, so it is taken away again before the run.
    QVERIFY(QDir(settings.desktopFolder).removeRecursively());

    QCOMPARE(runInstall(), 0);

    verifyShortcuts();
    verifyInstalledPackage();
}

void tst_UpdateInstall::finishedDownloadInstallsHalfASecondLater()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));

    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    giveUp.start(30000);
    QElapsedTimer clock;
    clock.start();
    update->slotFinished();
    // No event loop has run since the call, so this shows that the slot itself does not install
    // but leaves that to a timer.
    QVERIFY(!QFileInfo::exists(settings.installFolder));

    QCOMPARE(QCoreApplication::exec(), 0);
    // The bound lies 50 ms below half a second to allow for timer inaccuracy.
    QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
    verifyInstalledPackage();
    verifyShortcuts();
}

void tst_UpdateInstall::windowGoneBeforeTheTimerInstallsNothing()
{
    makeUpdate();
    QVERIFY(writePackage(packagePath(), package));

    update->slotFinished();
    update.reset();
    // Waits past the half second and runs the event loop meanwhile, so a timer that outlived the
    // window would fire here.
    QTest::qWait(800);

    QVERIFY(!QFileInfo::exists(settings.installFolder));
    QVERIFY(QDir(settings.desktopFolder).isEmpty());
    QVERIFY(log->debugLines().isEmpty());
}

// The window and the message boxes are widgets, so this test needs a full QApplication and not the
// guiless main of the other install tests.
QTEST_MAIN(tst_UpdateInstall)
#include "tst_updateinstall.moc"
