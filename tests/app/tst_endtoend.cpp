// Runs the built updater the way a user does: a real HTTP server serves a package (at a port
// of this run's own, which the test build of the program is given), a previous installation
// is in place, and the program runs to its end.

#include "buildsettings.h"
#include "../install/installfixture.h"
#include "cuttingproxy.h"
#include "minisigntool.h"
#include "nginxserver.h"
#include "packagefixture.h"
#include "pythonhttpserver.h"
#include "updaterprocess.h"

#include <QDateTime>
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

#include <sys/stat.h>
#include <unistd.h>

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

const QByteArray OlderPackage = "the package of the previous update";

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "#!/bin/sh\necho old\n" },
    { QStringLiteral("data/config.ini"), "[server]\nport=6000\n" },
    { QStringLiteral("data/saves/slot1.sav"), "saved game" },
    { QStringLiteral("readme.txt"), "version 1\n" },
};

// The lines the program writes on purpose; anything else (framework warnings) is ignored.
QStringList diagnosticLines(const QByteArray &output)
{
    static const QRegularExpression diagnostic(QStringLiteral(
            "^(OpenSSL支持情况: .*|OpenSSL Version: .*|Finished|Download finished\\.|true|false|Zip ret: .*"
            "|Package signature: .*|Signature download failed: .*|Key list download failed: .*"
            "|Download failed: .*|Recovery failed: .*)$"));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (diagnostic.match(line).hasMatch())
            lines += line;
    }
    return lines;
}

using UpdaterRun = UpdaterProcess::Run;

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
    void signedUpdate();
    void installWhileDownloading_data();
    void installWhileDownloading();
    void tamperedPackageIsRefused();
    void updateFromThePreviousPackage_data();
    void updateFromThePreviousPackage();
    void keyRotation();
    void sharedTemporaryFolder();
    void privateFolderTakenFirst();
    void interruptedInstallationThatCannotBeRecovered();

private:
    bool placePackage();
    // Points the program at the server the test started.
    void serveAt(quint16 serverPort) { packageUrl.setPort(serverPort); }
    UpdaterRun runUpdater(const QString &program = QStringLiteral(TOLVA_UPDATE_PROGRAM),
                          const QByteArray &stopAfterLine = QByteArray());
    // runTemp: the temporary folder the run uses, when not the one it is given.
    void verifyUpdate(const UpdaterRun &run, const QString &runTemp = QString());
    void verifyTlsLines(const QStringList &lines);
    void verifySuccessLines(const QStringList &lines);
    bool signPackage();

    QTemporaryDir sandbox;
    QUrl packageUrl; // the build's package path on 127.0.0.1, at the port of the test's server
    PythonHttpServer pythonServer;
    FileTree package;
    QString www, home, temp, installFolder, desktop;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(sandbox.isValid());
    packageUrl = QUrl(QStringLiteral("http://127.0.0.1") + QUrl(QStringLiteral(TOLVA_PACKAGE_URL)).path());
    package = makePackageTree();
}

// Every test runs in a sandbox of its own.
void tst_EndToEnd::init()
{
    packageUrl.setPort(-1);
    // Every row of its own, too.
    QString name = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        name += QLatin1Char('-') + QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
    const QString run = sandbox.filePath(name);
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
    pythonServer.stop();
}

bool tst_EndToEnd::placePackage()
{
    return QDir().mkpath(www + QFileInfo(packageUrl.path()).path())
            && writePackage(www + packageUrl.path(), package);
}

// Runs the program as a user would, in the sandbox; see UpdaterProcess::run().
UpdaterRun tst_EndToEnd::runUpdater(const QString &program, const QByteArray &stopAfterLine)
{
    const UpdaterProcess::Machine machine{ home, temp, QFileInfo(home).path() + QStringLiteral("/runtime"),
                                           sandbox.path() };
    return UpdaterProcess(program, packageUrl).run(machine, {}, stopAfterLine, ProgramTimeoutMs);
}

// What every successful update leaves: the package installed, the previous installation moved
// aside, the package kept in the temporary folder and four working shortcuts.
void tst_EndToEnd::verifyUpdate(const UpdaterRun &run, const QString &runTemp)
{
    const QString temp = runTemp.isEmpty() ? this->temp : runTemp;
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 0, run.output.constData());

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
    QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(pythonServer.port());
    // A password in the URL (for a server that asks) never reaches the log.
    packageUrl.setUserInfo(QStringLiteral("player:s3cret"));
    const UpdaterRun run = runUpdater();
    verifyUpdate(run);
    if (QTest::currentTestFailed())
        return;

    // Files are moved aside in collectFiles order: by name, ignoring case, depth-first.
    const QStringList lines = diagnosticLines(run.output);
    verifySuccessLines(lines);
    if (QTest::currentTestFailed())
        return;

    // The support log beside the package keeps those lines, what the program is and how it ended.
    QFile supportLog(temp + QStringLiteral("/TolvaUpdate.log"));
    QVERIFY(supportLog.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(supportLog.readAll());
    const QStringList expected = QStringList{ QStringLiteral("Tolva Update "),
                                              QStringLiteral("package URL: ") + packageUrl.toString(QUrl::RemoveUserInfo),
                                              QStringLiteral("installation folder: ") + installFolder,
                                              QStringLiteral("public key: ") }
            + lines + QStringList{ QStringLiteral("exit code 0") };
    int from = 0;
    for (const QString &text : expected) {
        from = logged.indexOf(QStringLiteral(" ") + text, from);
        QVERIFY2(from >= 0, qPrintable(text + QStringLiteral(" missing in:\n") + logged.left(3000)));
    }
    QVERIFY(logged.endsWith(QStringLiteral(" exit code 0\n")));
    QVERIFY2(!logged.contains(QLatin1String("s3cret")), qPrintable(logged.left(3000)));
}

// The debug lines of a successful update over the previous installation, exactly.
void tst_EndToEnd::verifySuccessLines(const QStringList &lines)
{
    QCOMPARE(lines.size(), 9);
    verifyTlsLines(lines);
    QCOMPARE(lines.mid(2), (QStringList{ "Finished", "Download finished.", "true", "true", "true",
                                         "true", "Zip ret:  0" }));
}

// The program and this test load the same TLS library.
void tst_EndToEnd::verifyTlsLines(const QStringList &lines)
{
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines[0], QStringLiteral("OpenSSL支持情况: ")
                               + QLatin1String(QSslSocket::supportsSsl() ? "true" : "false"));
    QCOMPARE(lines[1], QStringLiteral("OpenSSL Version: \"%1\"")
                               .arg(QSslSocket::sslLibraryBuildVersionString()));
}

// nginx behind a proxy that breaks the transfer at a quarter, half and three quarters of the
// package: the program resumes by itself each time and fetches no byte twice.
void tst_EndToEnd::updateThroughBrokenConnections()
{
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    const qint64 size = QFileInfo(www + packageUrl.path()).size();
    CuttingProxy proxy(nginx.port(), { size / 4, size / 4, size / 4 });
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    serveAt(proxy.serverPort());

    const UpdaterRun run = runUpdater();
    verifyUpdate(run);
    QCOMPARE(proxy.bodyBytesForwarded(), size);
    QCOMPARE(proxy.connectionCount(), 4);
    // Beside the download, the package's end, once, for the staging while downloading.
    QCOMPARE(proxy.suffixConnectionCount(), 1);
    QVERIFY(proxy.suffixBytesForwarded() > 0 && proxy.suffixBytesForwarded() < size);

    QStringList statuses;
    for (const QString &line : nginx.accessLog())
        statuses += line.section(QLatin1Char(' '), 0, 0);
    statuses.sort();
    QCOMPARE(statuses, (QStringList{ "200", "206", "206", "206", "206" }));
    QVERIFY2(run.output.contains("Download finished."), run.output.constData());
    QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/Tolva.zip.part")));
}

// Signs the package in www with the test build's key; minisign writes its own trusted comment,
// with the signing time.
bool tst_EndToEnd::signPackage()
{
#ifdef TOLVA_SIGNED_TEST_KEYS
    MinisignTool::KeyPair key;
    key.secretKeyFile = QStringLiteral(TOLVA_SIGNED_TEST_KEYS "/test.key");
    key.publicKeyFile = QStringLiteral(TOLVA_SIGNED_TEST_KEYS "/test.pub");
    const QString served = www + packageUrl.path();
    const std::optional<QByteArray> signature = MinisignTool::sign(key, served, MinisignTool::Form::Prehashed);
    return signature && writeFile(served + QStringLiteral(".minisig"), *signature);
#else
    return false;
#endif
}

// The test build with a key, served a package signed with it by nginx: the same update as
// without a key, the same debug lines, and the signed time recorded in the installation.
void tst_EndToEnd::signedUpdate()
{
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
    QSKIP("minisign was not found when configuring: no signed test build");
#else
    QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
    QVERIFY(writeFile(temp + QStringLiteral("/Tolva.zip"), OlderPackage));
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    const UpdaterRun run = runUpdater(QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM));
    const QByteArray stamp = readTree(installFolder).value(QStringLiteral(".package-timestamp"));
    QFile::remove(installFolder + QStringLiteral("/.package-timestamp"));
    verifyUpdate(run);
    if (QTest::currentTestFailed())
        return;

    const QStringList lines = diagnosticLines(run.output);
    verifySuccessLines(lines);
    if (QTest::currentTestFailed())
        return;
    const QByteArray signature = readTree(www).value(packageUrl.path().mid(1) + QStringLiteral(".minisig"));
    const QRegularExpression signedAt(QStringLiteral("trusted comment: timestamp:(\\d+)"));
    const QRegularExpressionMatch match = signedAt.match(QString::fromLatin1(signature));
    QVERIFY2(match.hasMatch(), signature.constData());
    QCOMPARE(stamp.trimmed(), match.captured(1).toLatin1());
    QCOMPARE(QDir(temp).entryList(QDir::Files | QDir::Hidden), (QStringList{ "Tolva.zip", "TolvaUpdate.log" }));
    // The package's end (for the staging while downloading), the package, its signature.
    QStringList statuses;
    for (const QString &line : nginx.accessLog())
        statuses += line.section(QLatin1Char(' '), 0, 0);
    statuses.sort();
    QCOMPARE(statuses, (QStringList{ "200", "200", "206" }));
#endif
}

void tst_EndToEnd::installWhileDownloading_data()
{
    QTest::addColumn<bool>("signedBuild");
    QTest::newRow("without a key") << false;
    QTest::newRow("with a key") << true;
}

// nginx serving slowly enough that the staging follows the download: the same installation,
// the same debug lines, and the support log shows that the entries were staged before the
// download ended and that the staged files reached the disk before the swap.
void tst_EndToEnd::installWhileDownloading()
{
    QFETCH(bool, signedBuild);
    QString program = QStringLiteral(TOLVA_UPDATE_PROGRAM);
    if (signedBuild) {
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
        QSKIP("minisign was not found when configuring: no signed test build");
#else
        QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
        program = QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM);
#endif
    }
    NginxServer nginx;
    // About four seconds for the package, one for the first request for its end.
    nginx.setServerDirectives(QStringLiteral("limit_rate %1;").arg(QFileInfo(www + packageUrl.path()).size() / 4));
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    const UpdaterRun run = runUpdater(program);
    QFile::remove(installFolder + QStringLiteral("/.package-timestamp"));
    verifyUpdate(run);
    if (QTest::currentTestFailed())
        return;
    const QStringList lines = diagnosticLines(run.output);
    verifySuccessLines(lines);
    if (QTest::currentTestFailed())
        return;

    QFile supportLog(temp + QStringLiteral("/TolvaUpdate.log"));
    QVERIFY(supportLog.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(supportLog.readAll());
    QVERIFY2(!logged.contains(QLatin1String("staging while downloading stopped")), qPrintable(logged));
    // The staging began while the download ran; how far it got by the download's end is up to
    // the machine. Its files were unpacked and written to the disk before the swap, while the
    // window paused before it or after.
    const auto inOrder = [&logged](const QStringList &texts) {
        int from = 0;
        for (const QString &text : texts) {
            from = logged.indexOf(text, from);
            if (from < 0)
                return false;
        }
        return true;
    };
    QVERIFY2(inOrder({ QStringLiteral("staging the package while it downloads"), QStringLiteral("Download finished."),
                       QStringLiteral("installing "), QStringLiteral("swap: ") }),
             qPrintable(logged));
    QVERIFY2(inOrder({ QStringLiteral("staging the package while it downloads"),
                       QStringLiteral("staged files written to the disk: true"), QStringLiteral("swap: ") }),
             qPrintable(logged));
    QVERIFY2(inOrder({ QStringLiteral("unpacked into the staging folder: 0"),
                       QStringLiteral("staged files written to the disk: true") }),
             qPrintable(logged));
}

// One byte of the served package changed after signing, where the archive still unpacks: the
// window stays on the failure, and nothing of the installation, the desktop or the previous
// package changes.
void tst_EndToEnd::tamperedPackageIsRefused()
{
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
    QSKIP("minisign was not found when configuring: no signed test build");
#else
    QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
    QFile served(www + packageUrl.path());
    QVERIFY(served.open(QIODevice::ReadWrite));
    QByteArray bytes = served.readAll();
    bytes[10] = char(bytes[10] ^ 0x01); // the first entry's modification time
    QVERIFY(served.seek(0) && served.write(bytes) == bytes.size());
    served.close();
    QVERIFY(writeFile(temp + QStringLiteral("/Tolva.zip"), OlderPackage));
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    const UpdaterRun run = runUpdater(QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM), "Package signature: ");
    QVERIFY2(!run.finished, run.output.constData()); // still showing the failure
    const QStringList lines = diagnosticLines(run.output);
    QCOMPARE(lines.size(), 5);
    verifyTlsLines(lines);
    QCOMPARE(lines.mid(2, 2), (QStringList{ "Finished", "Download finished." }));
    QVERIFY2(lines.last().startsWith(QStringLiteral("Package signature: bad signature")), qPrintable(lines.last()));

    QCOMPARE(readTree(installFolder), previousInstallation);
    QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/Tolva")));
    QCOMPARE(QDir(desktop).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());
    FileTree left = readTree(temp);
    QCOMPARE(left.remove(QStringLiteral("TolvaUpdate.log")), 1);
    QCOMPARE(left, (FileTree{ { QStringLiteral("Tolva.zip"), OlderPackage } }));
#endif
}

void tst_EndToEnd::updateFromThePreviousPackage_data()
{
    QTest::addColumn<bool>("ranges");
    QTest::addColumn<bool>("signedBuild");
    QTest::addColumn<QString>("nginxDirectives");

    QTest::newRow("nginx") << true << false << QString();
    QTest::newRow("nginx, the build with a key") << true << true << QString();
    // A request for several ranges is answered with the whole package: one range a request.
    QTest::newRow("nginx with max_ranges 1") << true << false << QStringLiteral("max_ranges 1;");
    QTest::newRow("python's http.server, no Range support") << false << false << QString();
}

// Version 1 installed by a whole download, then version 2, in which one small file changed:
// from nginx by fetching only that (proven by its signature in the build with a key), from a
// server without Range support whole. Either way the installation, the package left behind,
// the debug lines and the shortcuts are those of a whole download.
void tst_EndToEnd::updateFromThePreviousPackage()
{
    QFETCH(bool, ranges);
    QFETCH(bool, signedBuild);
    QFETCH(QString, nginxDirectives);
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
    if (signedBuild)
        QSKIP("minisign was not found when configuring: no signed test build");
    const QString program = QStringLiteral(TOLVA_UPDATE_PROGRAM);
#else
    const QString program = signedBuild ? QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM)
                                        : QStringLiteral(TOLVA_UPDATE_PROGRAM);
#endif

    auto version = [this](const QByteArray &readme) {
        PackageFiles files;
        for (auto it = package.cbegin(); it != package.cend(); ++it)
            files.append({ it.key(), it.key() == QLatin1String("readme.txt") ? readme : it.value(), {} });
        files.append({ QStringLiteral("data/maps/large.map"), PackageFixture::randomBytes(3 << 20, 3), {} });
        return files;
    };
    auto treeOf = [](const PackageFiles &files) {
        FileTree tree;
        for (const PackageFile &file : files)
            tree.insert(file.name, file.content);
        return tree;
    };
    auto installed = [this] {
        FileTree tree = readTree(installFolder);
        tree.remove(QStringLiteral(".package-timestamp"));
        return tree;
    };
    const FileTree firstTree = treeOf(version("version 1\n"));
    const QString served = www + packageUrl.path();
    QVERIFY(writeFile(served, PackageFixture::makePackage(version("version 1\n"))));
    if (signedBuild)
        QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));

    NginxServer nginx;
    nginx.setServerDirectives(nginxDirectives);
    if (ranges)
        QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    else
        QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(ranges ? nginx.port() : pythonServer.port());

    UpdaterRun run = runUpdater(program);
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    QCOMPARE(installed(), firstTree);
    const int firstRequests = nginx.accessLog().size();

    const QByteArray secondPackage = PackageFixture::makePackage(version("version 2, with a fix\n"));
    QVERIFY(writeFile(served, secondPackage));
    if (signedBuild)
        QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
    run = runUpdater(program);
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);

    package = treeOf(version("version 2, with a fix\n"));
    QCOMPARE(installed(), package);
    // The first version moved aside over what the first run moved there.
    const FileTree aside = readTree(temp + QStringLiteral("/Tolva"));
    for (auto it = firstTree.cbegin(); it != firstTree.cend(); ++it)
        QCOMPARE(aside.value(it.key()), it.value());
    QFile left(temp + QStringLiteral("/Tolva.zip"));
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), secondPackage);
    QCOMPARE(QDir(temp).entryList(QDir::Files | QDir::Hidden), (QStringList{ "Tolva.zip", "TolvaUpdate.log" }));
    QStringList lines = diagnosticLines(run.output).mid(2);
    QCOMPARE(lines.takeFirst(), QStringLiteral("Finished"));
    QCOMPARE(lines.takeFirst(), QStringLiteral("Download finished."));
    QCOMPARE(lines.takeLast(), QStringLiteral("Zip ret:  0"));
    QCOMPARE(lines, QStringList(QVector<QString>(firstTree.size(), QStringLiteral("true")).toList()));
    for (const ExpectedShortcut &shortcut : expectedShortcuts)
        QVERIFY(QFileInfo(desktop + QLatin1Char('/') + shortcut.name + QStringLiteral(".lnk")).isSymLink());

    if (!ranges)
        return;
    // Only ranges of the package, and few of its bytes, went over the wire; then its signature.
    // Beside them one request for the package's chunk index, which this server does not have.
    qint64 sent = 0;
    QStringList log = nginx.accessLog().mid(firstRequests);
    if (signedBuild)
        QCOMPARE(log.takeLast().section(QLatin1Char(' '), 0, 0), QStringLiteral("200"));
    const QStringList notFound = log.filter(QRegularExpression(QStringLiteral("^404 ")));
    QCOMPARE(notFound.size(), 1);
    QVERIFY2(notFound.first().endsWith(QLatin1String("\"\"")) || notFound.first().endsWith(QLatin1String("\"-\"")),
             qPrintable(notFound.first())); // asked for whole, not by ranges
    log.removeAll(notFound.first());
    // With max_ranges 1 a request for several ranges is answered with the whole package, and
    // left at once; every other request asks for one range. (The one small file changed needs
    // a single range: then no request asks for several.)
    int whole = 0;
    for (const QString &line : qAsConst(log)) {
        if (line.section(QLatin1Char(' '), 0, 0) == QLatin1String("200")) {
            ++whole;
            QVERIFY2(line.section(QLatin1Char(' '), 2).contains(QLatin1Char(',')), qPrintable(line));
            continue;
        }
        QCOMPARE(line.section(QLatin1Char(' '), 0, 0), QStringLiteral("206"));
        if (!nginxDirectives.isEmpty())
            QVERIFY2(!line.section(QLatin1Char(' '), 2).contains(QLatin1Char(',')), qPrintable(line));
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    }
    QVERIFY2(whole <= (nginxDirectives.isEmpty() ? 0 : 1), qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY2(sent < secondPackage.size() / 10, qPrintable(log.join(QLatin1Char('\n'))));
}

// The build with a root key, served by nginx, its releases and key lists made with the vendor's
// command alone: release 1 signed by release key A under key list 1; key list 2 moves to key B
// and revokes A, and release 2, signed by B, installs; a release signed by A afterwards is
// refused, and the installation stays at release 2.
void tst_EndToEnd::keyRotation()
{
#ifndef TOLVA_ROTATION_UPDATE_PROGRAM
    QSKIP("minisign was not found when configuring: no test build with a root key");
#else
    QTemporaryDir keys;
    const auto keyA = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("a"));
    const auto keyB = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("b"));
    QVERIFY2(keyA && keyB, qPrintable(MinisignTool::lastError()));
    const QString rootKey = QStringLiteral(TOLVA_SIGNED_TEST_KEYS "/root.key");

    const QString folder = QFileInfo(www + packageUrl.path()).path();
    QString toolOutput;
    const auto publishTool = [&toolOutput](const QStringList &arguments) {
        QProcess tool;
        tool.start(QStringLiteral(TOLVA_PUBLISH_PROGRAM), arguments);
        tool.closeWriteChannel();
        const bool done = tool.waitForFinished(ProgramTimeoutMs) && tool.exitStatus() == QProcess::NormalExit
                && tool.exitCode() == 0;
        toolOutput = QString::fromLocal8Bit(tool.readAllStandardError());
        return done;
    };
    const auto publishKeyList = [&](int version, const MinisignTool::KeyPair &release,
                                    const std::optional<MinisignTool::KeyPair> &revoked) {
        QStringList arguments = { QStringLiteral("keys"), folder, QStringLiteral("--root-key"), rootKey,
                                  QStringLiteral("--version"), QString::number(version),
                                  QStringLiteral("--release-key"), release.publicKeyFile };
        if (revoked)
            arguments << QStringLiteral("--revoke") << revoked->publicKeyFile;
        return publishTool(arguments);
    };
    const auto publishPackage = [&](const FileTree &tree, const MinisignTool::KeyPair &release, const QString &out) {
        const QString source = keys.filePath(QStringLiteral("game"));
        QDir(source).removeRecursively();
        return writeTree(source, tree)
                && publishTool({ source, out, QStringLiteral("--secret-key"), release.secretKeyFile,
                                 QStringLiteral("--expires-in"), QStringLiteral("30d"),
                                 QStringLiteral("--product"), QStringLiteral("tolva-e2e"),
                                 QStringLiteral("--channel"), QStringLiteral("stable") });
    };
    const auto installed = [this] {
        FileTree tree = readTree(installFolder);
        tree.remove(QStringLiteral(".package-timestamp"));
        tree.remove(QStringLiteral(".keys-version"));
        return tree;
    };
    const auto keysVersion = [this] {
        return readTree(installFolder).value(QStringLiteral(".keys-version")).trimmed();
    };
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    // Release 1, signed by A.
    QVERIFY2(publishKeyList(1, *keyA, std::nullopt) && publishPackage(package, *keyA, folder), qPrintable(toolOutput));
    UpdaterRun run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM));
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    QCOMPARE(installed(), package);
    QCOMPARE(keysVersion(), QByteArray("1"));
    QStringList lines = diagnosticLines(run.output);
    QCOMPARE(lines.mid(2), (QStringList{ "Finished", "Download finished.", "true", "true", "true",
                                         "true", "Zip ret:  0" }));

    // Key list 2 moves to B; release 2, signed by B.
    FileTree release2 = package;
    release2.insert(QStringLiteral("readme.txt"), "version 3\n");
    QVERIFY2(publishKeyList(2, *keyB, *keyA) && publishPackage(release2, *keyB, folder), qPrintable(toolOutput));
    run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM));
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    QCOMPARE(installed(), release2);
    QCOMPARE(keysVersion(), QByteArray("2"));
    lines = diagnosticLines(run.output);
    QVERIFY2(lines.filter(QStringLiteral("Package signature")).isEmpty(), run.output.constData());
    QCOMPARE(lines.last(), QStringLiteral("Zip ret:  0"));

    // Release 3, signed by A after all (the command signs with A only where no key list says
    // otherwise): refused, and the window stays on the reason.
    FileTree release3 = release2;
    release3.insert(QStringLiteral("readme.txt"), "version 4\n");
    const QString elsewhere = keys.filePath(QStringLiteral("by-a"));
    QVERIFY2(publishPackage(release3, *keyA, elsewhere), qPrintable(toolOutput));
    for (const char *name : { "Tolva.zip", "Tolva.zip.minisig", "Tolva.zip.index", "Tolva.zip.index.minisig" }) {
        QFile::remove(folder + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(QFile::copy(elsewhere + QLatin1Char('/') + QLatin1String(name), folder + QLatin1Char('/') + QLatin1String(name)));
    }
    run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM), "Package signature: ");
    QVERIFY2(!run.finished, run.output.constData());
    lines = diagnosticLines(run.output);
    QVERIFY2(lines.last().startsWith(QStringLiteral("Package signature: revoked key")), qPrintable(lines.last()));
    QCOMPARE(installed(), release2);
    QCOMPARE(keysVersion(), QByteArray("2"));
#endif
}

// The system's temporary folder, shared by every user, where another user made the names the
// updater uses first. The run works in a folder of its own inside it and leaves theirs alone.
void tst_EndToEnd::sharedTemporaryFolder()
{
    const uid_t otherUser = 54321;
    QCOMPARE(::chmod(QFile::encodeName(temp).constData(), 01777), 0);
    const FileTree planted = {
        { QStringLiteral("Tolva.zip.part"), "another user's bytes" },
        { QStringLiteral("Tolva/TolvaServer1.exe"), "another user's program" },
    };
    QVERIFY(writeTree(temp, planted));
    QVERIFY(QDir().mkpath(temp + QStringLiteral("/Tolva.replaced")));
    for (const char *name : { "Tolva.zip.part", "Tolva/TolvaServer1.exe", "Tolva", "Tolva.replaced" })
        QCOMPARE(::lchown(QFile::encodeName(temp + QLatin1Char('/') + QLatin1String(name)).constData(),
                          otherUser, otherUser), 0);
    QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(pythonServer.port());

    const UpdaterRun run = runUpdater();

    const QString own = temp + QStringLiteral("/tolva-update-%1").arg(::geteuid());
    verifyUpdate(run, own);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(diagnosticLines(run.output).mid(2), (QStringList{ "Finished", "Download finished.", "true", "true",
                                                               "true", "true", "Zip ret:  0" }));
    QCOMPARE(QFileInfo(own).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
    FileTree left = readTree(temp);
    for (auto it = left.begin(); it != left.end();) {
        if (it.key().startsWith(QFileInfo(own).fileName() + QLatin1Char('/')))
            it = left.erase(it);
        else
            ++it;
    }
    QCOMPARE(left, planted);
    QVERIFY(QFileInfo(temp + QStringLiteral("/Tolva.replaced")).isDir());
    QCOMPARE(QFileInfo(temp + QStringLiteral("/Tolva")).ownerId(), uint(otherUser));
}

// Another user made the updater's own folder in the shared temporary folder first: the run
// works in the user's cache folder instead (never the program's folder, which a program
// installed for every user cannot write), and leaves the other user's folder alone.
void tst_EndToEnd::privateFolderTakenFirst()
{
    const uid_t otherUser = 54321;
    QCOMPARE(::chmod(QFile::encodeName(temp).constData(), 01777), 0);
    const QString taken = temp + QStringLiteral("/tolva-update-%1").arg(::geteuid());
    QVERIFY(QDir().mkpath(taken));
    QVERIFY(writeFile(taken + QStringLiteral("/Tolva.zip.part"), "another user's bytes"));
    for (const QString &path : { taken + QStringLiteral("/Tolva.zip.part"), taken })
        QCOMPARE(::lchown(QFile::encodeName(path).constData(), otherUser, otherUser), 0);
    QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(pythonServer.port());

    const UpdaterRun run = runUpdater();

    const QString cache = home + QStringLiteral("/.cache/tolva-update");
    verifyUpdate(run, cache);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(QFileInfo(cache).ownerId(), uint(::geteuid()));
    QCOMPARE(QFileInfo(cache).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(QFile::exists(cache + QStringLiteral("/TolvaUpdate.log")));
    QCOMPARE(readTree(taken), (FileTree{ { QStringLiteral("Tolva.zip.part"), "another user's bytes" } }));
    QCOMPARE(QFileInfo(taken).ownerId(), uint(otherUser));
    QVERIFY(!QFileInfo::exists(QFileInfo(QStringLiteral(TOLVA_UPDATE_PROGRAM)).path() + QStringLiteral("/tmp/Tolva.zip")));
}

// A start that finds an interrupted installation it can neither finish nor undo (here its
// journal is damaged) updates nothing over it: the window shows that the installation is
// incomplete and offers Retry, and so does every start until the installation folder is put
// right. Nothing is downloaded, moved or linked meanwhile.
void tst_EndToEnd::interruptedInstallationThatCannotBeRecovered()
{
    const QString work = installFolder + QStringLiteral(".update");
    QVERIFY(writeFile(work + QStringLiteral("/journal"), "tolva-install-journal 1\ninstall"));
    QVERIFY(writeFile(work + QStringLiteral("/new/readme.txt"), "version 2\n"));
    const QStringList before = snapshot(QFileInfo(home).path());
    QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(pythonServer.port());

    for (int start = 1; start <= 2; ++start) {
        const UpdaterRun run = runUpdater(QStringLiteral(TOLVA_UPDATE_PROGRAM), "Recovery failed: ");
        QVERIFY2(!run.finished, run.output.constData()); // the window waits for the player
        const QStringList lines = diagnosticLines(run.output);
        QCOMPARE(lines.size(), 3);
        verifyTlsLines(lines);
        QCOMPARE(lines.last(), QStringLiteral("Recovery failed: damaged journal ") + work + QStringLiteral("/journal"));
        // Nothing changed but the support log, which tells of the failed recovery.
        QStringList after;
        for (const QString &entry : snapshot(QFileInfo(home).path())) {
            if (!entry.contains(QLatin1String("TolvaUpdate.log")))
                after += entry;
        }
        QCOMPARE(after, before);
    }

    // Put right (the work folder taken away), the next start updates as always.
    QVERIFY(QDir(work).removeRecursively());
    verifyUpdate(runUpdater());
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
