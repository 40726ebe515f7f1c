// Runs the built updater the way a user does: a real HTTP server on the build-time address
// serves a package, a previous installation is in place, and the program runs to its end.

#include "buildsettings.h"
#include "../install/installfixture.h"
#include "cuttingproxy.h"
#include "nginxserver.h"
#include "packagefixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

const int ProgramTimeoutMs = 60000;

QByteArray sampleProgram(const QString &name)
{
    return "#!/bin/sh\necho \"" + name.toUtf8() + " runs\"\n";
}

FileTree makePackageTree()
{
    FileTree tree;
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        tree.insert(shortcut.program, sampleProgram(shortcut.program));
    // Noise, so that the package is as large as its contents and breaks land inside them.
    QByteArray map(300 * 1024, '\0');
    quint32 state = 2463534242u;
    for (int i = 0; i < map.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        map[i] = char(state);
    }
    tree.insert(QStringLiteral("data/maps/first.map"), map);
    tree.insert(QStringLiteral("data/config.ini"), "[server]\nport=7000\n");
    tree.insert(QStringLiteral("readme.txt"), "version 2\n");
    return tree;
}

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "#!/bin/sh\necho old\n" },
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

// The lines the program writes on purpose; anything else (framework warnings) is ignored.
QStringList diagnosticLines(const QByteArray &output)
{
    static const QRegularExpression diagnostic(QStringLiteral(
            "^(OpenSSL支持情况: .*|OpenSSL Version: .*|Finished|Download finished\\.|true|false|Zip ret: .*)$"));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (diagnostic.match(line).hasMatch())
            lines += line;
    }
    return lines;
}

struct UpdaterRun
{
    bool finished = false;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QByteArray output;
};

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void updateOverPreviousInstallation();
    void updateThroughBrokenConnections();
    void updateFromThePreviousPackage_data();
    void updateFromThePreviousPackage();

private:
    bool placePackage();
    bool startPythonServer();
    void stopPythonServer();
    UpdaterRun runUpdater();
    void verifyUpdate(const UpdaterRun &run);

    QTemporaryDir sandbox;
    QUrl packageUrl;
    quint16 port = 0;
    QProcess pythonServer;
    FileTree package;
    QString www, home, temp, installFolder, desktop;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(sandbox.isValid());
    packageUrl = QUrl(QStringLiteral(TOLVA_PACKAGE_URL));
    QVERIFY2(packageUrl.host() == QLatin1String("127.0.0.1"),
             "the end-to-end test serves the package on 127.0.0.1 only");
    port = quint16(packageUrl.port(80));
    package = makePackageTree();
}

// Every test runs in a sandbox of its own, with the build-time port free.
void tst_EndToEnd::init()
{
    // Another run on this machine may hold the port for a while; wait for it to let go.
    QTRY_VERIFY2_WITH_TIMEOUT(!somethingListensOn(port),
                              qPrintable(QStringLiteral("port %1 is already in use").arg(port)), 60000);
    const QString run = sandbox.filePath(QString::fromLatin1(QTest::currentTestFunction()));
    www = run + QStringLiteral("/www");
    home = run + QStringLiteral("/home");
    temp = run + QStringLiteral("/tmp");
    installFolder = home + QStringLiteral("/Tolva");
    desktop = home + QStringLiteral("/Desktop");
    for (const QString &folder : { temp, desktop, run + QStringLiteral("/runtime") })
        QVERIFY(QDir().mkpath(folder));
    QFile::setPermissions(run + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (auto it = previousInstallation.cbegin(); it != previousInstallation.cend(); ++it)
        QVERIFY(writeFile(installFolder + QLatin1Char('/') + it.key(), it.value()));
    QVERIFY(placePackage());
}

void tst_EndToEnd::cleanup()
{
    stopPythonServer();
}

bool tst_EndToEnd::placePackage()
{
    return QDir().mkpath(www + QFileInfo(packageUrl.path()).path())
            && writePackage(www + packageUrl.path(), package);
}

bool tst_EndToEnd::startPythonServer()
{
    pythonServer.setProgram(QStringLiteral("python3"));
    pythonServer.setArguments({ QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                                QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), www,
                                QString::number(port) });
    pythonServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pythonServer.start();
    if (!pythonServer.waitForStarted())
        return false;
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && !somethingListensOn(port) && pythonServer.state() == QProcess::Running)
        QTest::qWait(20);
    return pythonServer.state() == QProcess::Running;
}

void tst_EndToEnd::stopPythonServer()
{
    if (pythonServer.state() != QProcess::NotRunning) {
        pythonServer.terminate();
        if (!pythonServer.waitForFinished(5000))
            pythonServer.kill();
        pythonServer.waitForFinished(5000);
    }
}

// Runs the program as a user would, in the sandbox, while this thread keeps its event loop
// turning for servers that live in the test.
UpdaterRun tst_EndToEnd::runUpdater()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR", "QT_MESSAGE_PATTERN",
                              "QT_LOGGING_RULES", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TMPDIR"), temp);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFileInfo(home).path() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));

    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.setWorkingDirectory(sandbox.path());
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

// What every successful update leaves: the package installed, the previous installation moved
// aside, the package kept in the temporary folder and four working shortcuts.
void tst_EndToEnd::verifyUpdate(const UpdaterRun &run)
{
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    QCOMPARE(readTree(installFolder), package);
    QCOMPARE(readTree(temp + QStringLiteral("/Tolva")), previousInstallation);

    QFile served(www + packageUrl.path());
    QFile left(temp + QStringLiteral("/Tolva.zip"));
    QVERIFY(served.open(QIODevice::ReadOnly));
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), served.readAll());

    QStringList expectedNames;
    for (const ExpectedShortcut &shortcut : expectedShortcuts) {
        expectedNames += shortcut.name + QStringLiteral(".lnk");
        const QString link = desktop + QLatin1Char('/') + expectedNames.last();
        QVERIFY2(QFileInfo(link).isSymLink(), qPrintable(link));
        QCOMPARE(QFileInfo(link).symLinkTarget(), installFolder + QLatin1Char('/') + shortcut.program);
        QProcess program;
        program.start(QStringLiteral("/bin/sh"), { link });
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.readAllStandardOutput(), shortcut.program.toUtf8() + " runs\n");
    }
    QStringList names = QDir(desktop).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    expectedNames.sort();
    QCOMPARE(names, expectedNames);
}

// A server without Range support, as simple as they come: the plain road of one update.
void tst_EndToEnd::updateOverPreviousInstallation()
{
    QVERIFY2(startPythonServer(), "python3's HTTP server did not start");
    const UpdaterRun run = runUpdater();
    verifyUpdate(run);
    if (QTest::currentTestFailed())
        return;

    // Files are moved aside in collectFiles order: by name, ignoring case, depth-first.
    const QStringList lines = diagnosticLines(run.output);
    QCOMPARE(lines.size(), 9);
    // The program and this test load the same TLS library.
    QCOMPARE(lines[0], QStringLiteral("OpenSSL支持情况: ")
                               + QLatin1String(QSslSocket::supportsSsl() ? "true" : "false"));
    QCOMPARE(lines[1], QStringLiteral("OpenSSL Version: \"%1\"")
                               .arg(QSslSocket::sslLibraryBuildVersionString()));
    QCOMPARE(lines.mid(2), (QStringList{ "Finished", "Download finished.", "true", "true", "true",
                                         "true", "Zip ret:  0" }));
}

// nginx behind a proxy that breaks the transfer at a quarter, half and three quarters of the
// package: the program resumes by itself each time and fetches no byte twice.
void tst_EndToEnd::updateThroughBrokenConnections()
{
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    const qint64 size = QFileInfo(www + packageUrl.path()).size();
    CuttingProxy proxy(nginx.port(), { size / 4, size / 4, size / 4 });
    QVERIFY(proxy.listen(QHostAddress::LocalHost, port));

    const UpdaterRun run = runUpdater();
    verifyUpdate(run);
    QCOMPARE(proxy.bodyBytesForwarded(), size);
    QCOMPARE(proxy.connectionCount(), 4);

    QStringList statuses;
    for (const QString &line : nginx.accessLog())
        statuses += line.section(QLatin1Char(' '), 0, 0);
    QCOMPARE(statuses, (QStringList{ "200", "206", "206", "206" }));
    QVERIFY2(run.output.contains("Download finished."), run.output.constData());
    QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/Tolva.zip.part")));
}

void tst_EndToEnd::updateFromThePreviousPackage_data()
{
    QTest::addColumn<bool>("ranges");

    QTest::newRow("nginx") << true;
    QTest::newRow("python's http.server, no Range support") << false;
}

// Version 1 installed by a whole download, then version 2, in which one small file changed:
// from nginx by fetching only that, from a server without Range support whole. Either way the
// installation, the package left behind, the debug lines and the shortcuts are those of a
// whole download.
void tst_EndToEnd::updateFromThePreviousPackage()
{
    QFETCH(bool, ranges);

    auto version = [this](const QByteArray &readme) {
        PackageFiles files;
        for (auto it = package.cbegin(); it != package.cend(); ++it)
            files.append({ it.key(), it.key() == QLatin1String("readme.txt") ? readme : it.value(), {} });
        files.append({ QStringLiteral("data/maps/large.map"), PackageFixture::randomBytes(3 << 20, 3), {} });
        return files;
    };
    const PackageFiles first = version("version 1\n");
    const PackageFiles second = version("version 2, with a fix\n");
    const QString served = www + packageUrl.path();
    QVERIFY(writeFile(served, PackageFixture::makePackage(first)));

    NginxServer nginx;
    std::unique_ptr<CuttingProxy> proxy;
    if (ranges) {
        QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
        // Cuts nothing: it only puts nginx at the build-time address.
        proxy = std::make_unique<CuttingProxy>(nginx.port(), QList<qint64>());
        QVERIFY(proxy->listen(QHostAddress::LocalHost, port));
    } else {
        QVERIFY2(startPythonServer(), "python3's HTTP server did not start");
    }

    UpdaterRun run = runUpdater();
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    FileTree firstTree;
    for (const PackageFile &file : first)
        firstTree.insert(file.name, file.content);
    QCOMPARE(readTree(installFolder), firstTree);
    const int firstRequests = nginx.accessLog().size();

    const QByteArray secondPackage = PackageFixture::makePackage(second);
    QVERIFY(writeFile(served, secondPackage));
    run = runUpdater();
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    package.clear();
    for (const PackageFile &file : second)
        package.insert(file.name, file.content);
    QCOMPARE(readTree(installFolder), package);
    // The first version moved aside over what the first run moved there.
    const FileTree aside = readTree(temp + QStringLiteral("/Tolva"));
    for (auto it = firstTree.cbegin(); it != firstTree.cend(); ++it)
        QCOMPARE(aside.value(it.key()), it.value());
    QFile left(temp + QStringLiteral("/Tolva.zip"));
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), secondPackage);
    QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/Tolva.zip.part")));
    QStringList lines = diagnosticLines(run.output).mid(2);
    QCOMPARE(lines.takeFirst(), QStringLiteral("Finished"));
    QCOMPARE(lines.takeFirst(), QStringLiteral("Download finished."));
    QCOMPARE(lines.takeLast(), QStringLiteral("Zip ret:  0"));
    QCOMPARE(lines, QStringList(QVector<QString>(firstTree.size(), QStringLiteral("true")).toList()));
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        QVERIFY(QFileInfo(desktop + QLatin1Char('/') + shortcut.name + QStringLiteral(".lnk")).isSymLink());

    if (!ranges)
        return;
    // Only ranges, and few of the package's bytes, went over the wire.
    qint64 sent = 0;
    const QStringList log = nginx.accessLog().mid(firstRequests);
    for (const QString &line : log) {
        QCOMPARE(line.section(QLatin1Char(' '), 0, 0), QStringLiteral("206"));
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    }
    QVERIFY2(sent < secondPackage.size() / 10, qPrintable(log.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
