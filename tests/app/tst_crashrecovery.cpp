// The built updater killed at every step of its installation's swap (every rename, the
// download's last one before it included, and every removal in its work folders), then started
// again. Up to the step that places the last new file the swap is undone, after it finished:
// with the package server still serving, the next run ends with the complete new installation
// (and moves aside whichever installation the recovery left); with the server gone, the
// installation is that one, complete, and the window shows why the download failed.

#include "buildsettings.h"
#include "../install/installfixture.h"
#include "closedport.h"
#include "messagecapture.h"
#include "pythonhttpserver.h"
#include "updaterprocess.h"
#include "ui/progressdisplay.h"
#include "ui/update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

const int ProgramTimeoutMs = 60000;

const FileTree package = {
    { QStringLiteral("TolvaServer1.exe"), "server one, version 2" },
    { QStringLiteral("TolvaServer2.exe"), "server two, version 2" },
    { QStringLiteral("TolvaClient1.exe"), "client one, version 2" },
    { QStringLiteral("TolvaClient2.exe"), "client two, version 2" },
    { QStringLiteral("data/config.ini"), "[server]\nport=7000\n" },
    { QStringLiteral("readme.txt"), "version 2\n" },
};

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "server one, version 1" },
    { QStringLiteral("data/config.ini"), "[server]\nport=6000\n" },
    { QStringLiteral("data/saves/slot1.sav"), "saved game" },
    { QStringLiteral("readme.txt"), "version 1\n" },
};

using UpdaterRun = UpdaterProcess::Run;

// One user's machine: home with the installation and the desktop, a temporary folder.
struct Machine
{
    QString home;
    QString temp() const { return home + QStringLiteral("/tmp"); }
    QString installFolder() const { return home + QStringLiteral("/Tolva"); }
    QString desktop() const { return home + QStringLiteral("/Desktop"); }
    QString workFolder() const { return installFolder() + QStringLiteral(".update"); }
};

} // namespace

class tst_CrashRecovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAtEveryStep_data();
    void killedAtEveryStep();

private:
    Machine newMachine(const QString &name);
    UpdaterRun runUpdater(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {});

    QTemporaryDir sandbox;
    QUrl packageUrl; // the build's package path, served by the test at a port of its own
    PythonHttpServer server;
    QString www;
    QStringList steps;   // of a clean run, "rename <from> <to>" or "remove <path>"
    int commitStep = 0;  // the rename that places the last new file
};

void tst_CrashRecovery::initTestCase()
{
    QVERIFY(sandbox.isValid());
    packageUrl = QUrl(QStringLiteral("http://127.0.0.1") + QUrl(QStringLiteral(TOLVA_PACKAGE_URL)).path());
    www = sandbox.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(www + QFileInfo(packageUrl.path()).path()));
    QVERIFY(writePackage(www + packageUrl.path(), package));
    QVERIFY2(server.start(www), qPrintable(server.errorString()));
    packageUrl.setPort(server.port());

    // A clean run, counting: every step is one a kill can precede.
    const Machine counting = newMachine(QStringLiteral("counting"));
    const QString stepLog = counting.home + QStringLiteral("/steps");
    const UpdaterRun run = runUpdater(counting, { { QStringLiteral("LD_PRELOAD"), QStringLiteral(TOLVA_STEP_KILL_LIBRARY) },
                                                  { QStringLiteral("TOLVA_STEP_LOG_FILE"), stepLog } });
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0, run.output.constData());
    QCOMPARE(installedTree(counting.installFolder()), package);
    steps = QString::fromLocal8Bit(readFile(stepLog)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString staged = counting.workFolder() + QStringLiteral("/new/");
    for (int i = 0; i < steps.size(); ++i) {
        if (steps.at(i).startsWith(QLatin1String("rename ") + staged))
            commitStep = i + 1;
    }
    // The download's own rename, the journal, four files aside, six placed, the work folder removed.
    QVERIFY2(commitStep >= 12 && steps.size() > commitStep, qPrintable(steps.join(QLatin1Char('\n'))));
    QVERIFY2(!steps.filter(QRegularExpression(QStringLiteral("^remove "))).isEmpty(), qPrintable(steps.join(QLatin1Char('\n'))));
}

Machine tst_CrashRecovery::newMachine(const QString &name)
{
    Machine machine;
    machine.home = sandbox.filePath(name);
    QDir().mkpath(machine.temp());
    QDir().mkpath(machine.desktop());
    QDir().mkpath(machine.home + QStringLiteral("/runtime"));
    QFile::setPermissions(machine.home + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeTree(machine.installFolder(), previousInstallation);
    return machine;
}

UpdaterRun tst_CrashRecovery::runUpdater(const Machine &machine, const QMap<QString, QString> &extraEnvironment)
{
    const UpdaterProcess::Machine sandboxed{ machine.home, machine.temp(), machine.home + QStringLiteral("/runtime"),
                                             machine.home };
    return UpdaterProcess(QStringLiteral(TOLVA_UPDATE_PROGRAM), packageUrl)
            .run(sandboxed, extraEnvironment, QByteArray(), ProgramTimeoutMs);
}

void tst_CrashRecovery::killedAtEveryStep_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("committed");
    for (int step = 1; step <= steps.size(); ++step) {
        const QString kind = steps.at(step - 1).section(QLatin1Char(' '), 0, 0);
        QTest::addRow("before step %d, %s", step, qPrintable(kind)) << step << (step > commitStep);
    }
}

void tst_CrashRecovery::killedAtEveryStep()
{
    QFETCH(int, step);
    QFETCH(bool, committed);
    const QMap<QString, QString> killer = {
        { QStringLiteral("LD_PRELOAD"), QStringLiteral(TOLVA_STEP_KILL_LIBRARY) },
        { QStringLiteral("TOLVA_KILL_AT_STEP"), QString::number(step) },
    };
    const FileTree &recovered = committed ? package : previousInstallation;

    // Started again with the server still serving: the complete new installation.
    const Machine served = newMachine(QStringLiteral("served-%1").arg(step));
    const UpdaterRun killed = runUpdater(served, killer);
    QVERIFY2(killed.finished, killed.output.constData());
    QCOMPARE(killed.exitStatus, QProcess::CrashExit);
    const UpdaterRun again = runUpdater(served);
    QVERIFY2(again.finished, again.output.constData());
    QCOMPARE(again.exitStatus, QProcess::NormalExit);
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.output.contains("Zip ret:  0"), again.output.constData());
    QCOMPARE(installedTree(served.installFolder()), package);
    QVERIFY(!QFileInfo::exists(served.workFolder()));
    // The update moved aside what the recovery had left: after an undo the previous
    // installation; after a finished swap the new one, over the previous one that the killed
    // run had moved aside.
    FileTree aside = previousInstallation;
    if (committed) {
        for (auto it = package.cbegin(); it != package.cend(); ++it)
            aside.insert(it.key(), it.value());
    }
    QCOMPARE(readTree(served.temp() + QStringLiteral("/Tolva")), aside);

    // Started again with the server gone: a complete installation, and the download failure.
    const Machine stranded = newMachine(QStringLiteral("stranded-%1").arg(step));
    const UpdaterRun killedToo = runUpdater(stranded, killer);
    QCOMPARE(killedToo.exitStatus, QProcess::CrashExit);
    const ClosedPort gone;
    QVERIFY(gone.port() != 0);
    UpdateSettings settings;
    settings.packageUrl = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(gone.port());
    settings.tempFolder = stranded.temp();
    settings.installFolder = QDir::toNativeSeparators(stranded.installFolder());
    settings.desktopFolder = stranded.desktop();
    settings.programFolder = stranded.home;
    settings.retryDelaysMs.clear();
    MessageCapture log;
    Update window(settings);
    window.show();
    auto *status = window.findChild<QLabel *>(QStringLiteral("label_left"));
    auto *retry = window.findChild<QPushButton *>(QStringLiteral("btn_retry"));
    QVERIFY(status && retry);
    QTRY_VERIFY_WITH_TIMEOUT(retry->isVisible(), 15000);
    QCOMPARE(status->text(), QStringLiteral("下载失败: 无法连接服务器"));
    QCOMPARE(installedTree(stranded.installFolder()), recovered);
    QVERIFY(!QFileInfo::exists(stranded.workFolder()));
}

QTEST_MAIN(tst_CrashRecovery)
#include "tst_crashrecovery.moc"
