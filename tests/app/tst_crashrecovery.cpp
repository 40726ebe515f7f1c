// The built updater killed at every step of its installation's swap (and of the download's
// last rename before it), then started again: with the package server still serving, the
// next run ends with the complete new installation; with the server gone, the installation
// is complete all the same (the previous one or the new one) and the window shows why the
// download failed.

#include "buildsettings.h"
#include "../install/installfixture.h"
#include "messagecapture.h"
#include "ui/progressdisplay.h"
#include "ui/update.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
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

bool somethingListensOn(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

quint16 closedPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

struct UpdaterRun
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray output;
};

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
    void cleanupTestCase();
    void killedAtEveryStep_data();
    void killedAtEveryStep();

private:
    bool startServer();
    Machine newMachine(const QString &name);
    UpdaterRun runUpdater(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {});

    QTemporaryDir sandbox;
    QUrl packageUrl;
    quint16 port = 0;
    QProcess server;
    QString www;
    int renameCount = 0;
};

void tst_CrashRecovery::initTestCase()
{
    QVERIFY(sandbox.isValid());
    packageUrl = QUrl(QStringLiteral(TOLVA_PACKAGE_URL));
    QVERIFY2(packageUrl.host() == QLatin1String("127.0.0.1"), "the package is served on 127.0.0.1 only");
    port = quint16(packageUrl.port(80));
    www = sandbox.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(www + QFileInfo(packageUrl.path()).path()));
    QVERIFY(writePackage(www + packageUrl.path(), package));
    QTRY_VERIFY2_WITH_TIMEOUT(!somethingListensOn(port),
                              qPrintable(QStringLiteral("port %1 is already in use").arg(port)), 60000);
    QVERIFY2(startServer(), "python3's HTTP server did not start");

    // A clean run, counting: every rename it makes is a step a kill can precede.
    const Machine counting = newMachine(QStringLiteral("counting"));
    const QString countFile = counting.home + QStringLiteral("/renames");
    const UpdaterRun run = runUpdater(counting, { { QStringLiteral("LD_PRELOAD"), QStringLiteral(TOLVA_RENAME_KILL_LIBRARY) },
                                                  { QStringLiteral("TOLVA_RENAME_COUNT_FILE"), countFile } });
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0, run.output.constData());
    QCOMPARE(readTree(counting.installFolder()), package);
    QFile count(countFile);
    QVERIFY(count.open(QIODevice::ReadOnly));
    renameCount = count.readAll().trimmed().toInt();
    // The download's own rename, the journal, four files aside and six placed.
    QVERIFY2(renameCount >= 12, qPrintable(QString::number(renameCount)));
}

void tst_CrashRecovery::cleanupTestCase()
{
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
        server.waitForFinished(5000);
    }
}

bool tst_CrashRecovery::startServer()
{
    server.setProgram(QStringLiteral("python3"));
    server.setArguments({ QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), www, QString::number(port) });
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForStarted())
        return false;
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && !somethingListensOn(port) && server.state() == QProcess::Running)
        QTest::qWait(20);
    return server.state() == QProcess::Running;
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR", "QT_MESSAGE_PATTERN",
                              "QT_LOGGING_RULES", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                              "LD_PRELOAD" })
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), machine.home);
    environment.insert(QStringLiteral("TMPDIR"), machine.temp());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), machine.home + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());

    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.setWorkingDirectory(machine.home);
    updater.start(QStringLiteral(TOLVA_UPDATE_PROGRAM), QStringList());
    UpdaterRun run;
    if (!updater.waitForStarted()) {
        run.output = updater.errorString().toUtf8();
        return run;
    }
    QDeadlineTimer deadline(ProgramTimeoutMs);
    while (!deadline.hasExpired() && updater.state() != QProcess::NotRunning)
        QTest::qWait(20);
    run.finished = updater.state() == QProcess::NotRunning;
    if (!run.finished) {
        updater.kill();
        updater.waitForFinished();
    }
    run.exitStatus = updater.exitStatus();
    run.exitCode = updater.exitCode();
    run.output = updater.readAllStandardError() + updater.readAllStandardOutput();
    return run;
}

void tst_CrashRecovery::killedAtEveryStep_data()
{
    QTest::addColumn<int>("rename");
    for (int rename = 1; rename <= renameCount; ++rename)
        QTest::addRow("before rename %d", rename) << rename;
}

void tst_CrashRecovery::killedAtEveryStep()
{
    QFETCH(int, rename);
    const QMap<QString, QString> killer = {
        { QStringLiteral("LD_PRELOAD"), QStringLiteral(TOLVA_RENAME_KILL_LIBRARY) },
        { QStringLiteral("TOLVA_KILL_AT_RENAME"), QString::number(rename) },
    };

    // Started again with the server still serving: the complete new installation.
    const Machine served = newMachine(QStringLiteral("served-%1").arg(rename));
    const UpdaterRun killed = runUpdater(served, killer);
    QVERIFY2(killed.finished, killed.output.constData());
    QCOMPARE(killed.exitStatus, QProcess::CrashExit);
    const UpdaterRun again = runUpdater(served);
    QVERIFY2(again.finished, again.output.constData());
    QCOMPARE(again.exitStatus, QProcess::NormalExit);
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.output.contains("Zip ret:  0"), again.output.constData());
    QCOMPARE(readTree(served.installFolder()), package);
    QVERIFY(!QFileInfo::exists(served.workFolder()));
    const FileTree aside = readTree(served.temp() + QStringLiteral("/Tolva"));
    // Recovered to the new installation, the update then moved that one aside.
    QVERIFY(aside == previousInstallation || aside == package);

    // Started again with the server gone: a complete installation, and the download failure.
    const Machine stranded = newMachine(QStringLiteral("stranded-%1").arg(rename));
    const UpdaterRun killedToo = runUpdater(stranded, killer);
    QCOMPARE(killedToo.exitStatus, QProcess::CrashExit);
    UpdateSettings settings;
    settings.packageUrl = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(closedPort());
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
    const FileTree installed = readTree(stranded.installFolder());
    QVERIFY2(installed == previousInstallation || installed == package,
             qPrintable(QStringList(installed.keys()).join(QLatin1Char(' '))));
    QVERIFY(!QFileInfo::exists(stranded.workFolder()));
}

QTEST_MAIN(tst_CrashRecovery)
#include "tst_crashrecovery.moc"
