// Runs the built updater the way a user does: a real HTTP server on the build-time address
// serves a package, a previous installation is in place, and the program runs to its end.

#include "buildsettings.h"
#include "../install/installfixture.h"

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
    QByteArray map(300 * 1024, '\0');
    for (int i = 0; i < map.size(); ++i)
        map[i] = char((i * 7919) >> 3);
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

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updateOverPreviousInstallation();

private:
    QTemporaryDir sandbox;
    QUrl packageUrl;
    QProcess server;
    FileTree package;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(sandbox.isValid());
    packageUrl = QUrl(QStringLiteral(TOLVA_PACKAGE_URL));
    QVERIFY2(packageUrl.host() == QLatin1String("127.0.0.1"),
             "the end-to-end test serves the package on 127.0.0.1 only");
    const quint16 port = quint16(packageUrl.port(80));
    // Another run on this machine may hold the port for a while; wait for it to let go.
    QTRY_VERIFY2_WITH_TIMEOUT(!somethingListensOn(port),
                              qPrintable(QStringLiteral("port %1 is already in use").arg(port)), 60000);

    package = makePackageTree();
    const QString www = sandbox.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(www + QFileInfo(packageUrl.path()).path()));
    QVERIFY(writePackage(www + packageUrl.path(), package));

    server.setProgram(QStringLiteral("python3"));
    server.setArguments({ QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                          QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), www,
                          QString::number(port) });
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    QVERIFY2(server.waitForStarted(), "python3 could not be started");
    QTRY_VERIFY_WITH_TIMEOUT(somethingListensOn(port) || server.state() == QProcess::NotRunning, 15000);
    QVERIFY2(server.state() == QProcess::Running, "the HTTP server ended early");
}

void tst_EndToEnd::cleanupTestCase()
{
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
        server.waitForFinished(5000);
    }
}

void tst_EndToEnd::updateOverPreviousInstallation()
{
    const QString home = sandbox.filePath(QStringLiteral("home"));
    const QString temp = sandbox.filePath(QStringLiteral("tmp"));
    const QString runtime = sandbox.filePath(QStringLiteral("runtime"));
    const QString installFolder = home + QStringLiteral("/Tolva");
    const QString desktop = home + QStringLiteral("/Desktop");
    for (const QString &folder : { temp, desktop, runtime })
        QVERIFY(QDir().mkpath(folder));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (auto it = previousInstallation.cbegin(); it != previousInstallation.cend(); ++it)
        QVERIFY(writeFile(installFolder + QLatin1Char('/') + it.key(), it.value()));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DESKTOP_DIR", "QT_MESSAGE_PATTERN",
                              "QT_LOGGING_RULES", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TMPDIR"), temp);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));

    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.setWorkingDirectory(sandbox.path());
    updater.start(QStringLiteral(TOLVA_UPDATE_PROGRAM), QStringList());
    QVERIFY2(updater.waitForStarted(), qPrintable(updater.errorString()));
    const bool finished = updater.waitForFinished(ProgramTimeoutMs);
    if (!finished) {
        updater.kill();
        updater.waitForFinished();
    }
    const QByteArray output = updater.readAllStandardError() + updater.readAllStandardOutput();
    QVERIFY2(finished, output.constData());
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);

    // Files are moved aside in collectFiles order: by name, ignoring case, depth-first.
    const QStringList lines = diagnosticLines(output);
    QCOMPARE(lines.size(), 9);
    // The program and this test load the same TLS library.
    QCOMPARE(lines[0], QStringLiteral("OpenSSL支持情况: ")
                               + QLatin1String(QSslSocket::supportsSsl() ? "true" : "false"));
    QCOMPARE(lines[1], QStringLiteral("OpenSSL Version: \"%1\"")
                               .arg(QSslSocket::sslLibraryBuildVersionString()));
    QCOMPARE(lines.mid(2), (QStringList{ "Finished", "Download finished.", "true", "true", "true",
                                         "true", "Zip ret:  0" }));

    QCOMPARE(readTree(installFolder), package);
    QCOMPARE(readTree(temp + QStringLiteral("/Tolva")), previousInstallation);

    QFile served(sandbox.filePath(QStringLiteral("www")) + packageUrl.path());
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

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
