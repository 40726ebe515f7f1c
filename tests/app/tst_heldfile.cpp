// The built program on Windows, while another program holds a file of the installation open
// without sharing it for deletion, as a virus scanner that checks a new file does: the swap
// waits until the file is free and the update succeeds.
//
// A test build of the program (its package on 127.0.0.1 at the port below, its installation
// in the user's home folder) runs with a temporary folder of the test's own; the helper
// holdfile holds the file from before the program starts until two seconds after the package
// has arrived, so that the installation meets it held.

#include "../install/installfixture.h"
#include "minihttpserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const int HoldMs = 2000;

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "the previous server" },
    { QStringLiteral("data/config.ini"), "[server]\nport=6000\n" },
    { QStringLiteral("readme.txt"), "version 1\n" },
};

FileTree packageTree()
{
    return withPrograms({
        { QStringLiteral("data/config.ini"), "[server]\nport=7000\n" },
        { QStringLiteral("readme.txt"), "version 2\n" },
    });
}

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

class tst_HeldFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void heldFileIsWaitedOut();

private:
    void removeShortcuts();

    QTemporaryDir sandbox;
    QString installFolder;
};

void tst_HeldFile::initTestCase()
{
    QVERIFY(sandbox.isValid());
    // Where the test build installs (its installation folder is "~/" + this name).
    installFolder = QDir::homePath() + QStringLiteral("/" TOLVA_HELD_FILE_INSTALL_NAME);
    QVERIFY2(!QFileInfo::exists(installFolder), qPrintable(installFolder + QStringLiteral(" is in the way")));
}

void tst_HeldFile::cleanup()
{
    QDir(installFolder).removeRecursively();
    removeShortcuts();
}

void tst_HeldFile::removeShortcuts()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        QFile::remove(desktop + QLatin1Char('/') + shortcut.name + QStringLiteral(".lnk"));
}

void tst_HeldFile::heldFileIsWaitedOut()
{
    const QString temp = sandbox.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
    QVERIFY(writeTree(installFolder, previousInstallation));
    const FileTree package = packageTree();
    MiniHttpServer server(nullptr, TOLVA_HELD_FILE_PORT);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.setResponse(QStringLiteral("/Tolva.zip"), MiniHttpServer::ok(packageBytes(package)));

    const QString heldFile = installFolder + QStringLiteral("/TolvaServer1.exe");
    QProcess holder;
    holder.start(QStringLiteral(TOLVA_HOLD_FILE_PROGRAM), { nativePath(heldFile), QString::number(HoldMs) });
    QVERIFY2(holder.waitForStarted(), qPrintable(holder.errorString()));
    QVERIFY2(holder.waitForReadyRead(30000) && holder.readLine().trimmed() == "holding",
             holder.readAllStandardError().constData());
    // The file is held for real: the file system refuses to remove it.
    QVERIFY(!QFile::remove(heldFile));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(temp));
    environment.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(temp));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.setProcessChannelMode(QProcess::MergedChannels);
    updater.start(QStringLiteral(TOLVA_HELD_FILE_UPDATE_PROGRAM), QStringList());
    QVERIFY2(updater.waitForStarted(), qPrintable(updater.errorString()));

    // The two seconds begin once the package is there and the installation about to begin.
    QByteArray output;
    bool holderTold = false;
    QDeadlineTimer deadline(120000);
    while (updater.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QTest::qWait(20);
        output += updater.readAll();
        if (!holderTold && output.contains("Download finished.")) {
            holder.write("go\n");
            holderTold = true;
        }
    }
    if (updater.state() != QProcess::NotRunning) {
        updater.kill();
        updater.waitForFinished();
    }
    output += updater.readAll();
    holder.closeWriteChannel();
    // It may have ended already: waitForFinished() is false for a process that is not running.
    const bool holderEnded = holder.state() == QProcess::NotRunning || holder.waitForFinished(30000);
    // What both said, for a failure below.
    output += "\n-- holdfile: " + holder.readAllStandardOutput() + holder.readAllStandardError();
    QVERIFY2(holderEnded, output.constData());

    QVERIFY2(holderTold, output.constData());
    QVERIFY2(holder.exitCode() == 0, output.constData());
    QVERIFY2(updater.exitStatus() == QProcess::NormalExit && updater.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("Zip ret:  0"), output.constData());
    QCOMPARE(installedTree(installFolder), package);
    QCOMPARE(readTree(temp + QStringLiteral("/Tolva")), previousInstallation);

    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        QVERIFY(QFileInfo::exists(desktop + QLatin1Char('/') + shortcut.name + QStringLiteral(".lnk")));

    // The wait is in the support log: held, tried again, freed.
    const QByteArray log = readFile(temp + QStringLiteral("/TolvaUpdate.log"));
    QVERIFY2(log.contains("held: ") && log.contains("TolvaServer1.exe - trying again in "), log.constData());
    QVERIFY2(log.contains("freed: "), log.constData());
    QVERIFY2(!log.contains("still held, given up: "), log.constData());
}

QTEST_GUILESS_MAIN(tst_HeldFile)
#include "tst_heldfile.moc"
