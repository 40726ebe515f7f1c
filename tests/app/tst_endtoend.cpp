// Runs the built updater the way a user does: a real HTTP server serves a package (at a port
// of this run's own, which the test build of the program is given), a previous installation
// is in place, and the program runs to its end.

#include "buildsettings.h"
#include "../install/installfixture.h"
#include "closedport.h"
#include "download/resumerecord.h"
#include "cuttingproxy.h"
#include "minisigntool.h"
#include "nginxserver.h"
#include "packagefixture.h"
#include "pythonhttpserver.h"
#include "rawzipwriter.h"
#include "updaterprocess.h"

#include <QDateTime>
#include <QDeadlineTimer>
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

#include <csignal>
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
    void killedWithSeveralPartsInFlight();
    void signedUpdate();
    void signedUpdateFromTheSecondMirror();
    void installWhileDownloading_data();
    void installWhileDownloading();
    void tamperedPackageIsRefused();
    void updateFromThePreviousPackage_data();
    void updateFromThePreviousPackage();
    void keyRotation();
    void sharedTemporaryFolder();
    void privateFolderTakenFirst();
    void interruptedInstallationThatCannotBeRecovered();
    void exitCodeTellsHowTheRunEnded_data();
    void exitCodeTellsHowTheRunEnded();
    void secondStartLeavesItToTheFirst_data();
    void secondStartLeavesItToTheFirst();
    void playersSavedGameStays();

private:
    bool placePackage();
    // Points the program at the server the test started.
    void serveAt(quint16 serverPort) { packageUrl.setPort(serverPort); }
    UpdaterRun runUpdater(const QString &program = QStringLiteral(TOLVA_UPDATE_PROGRAM),
                          const QByteArray &stopAfterLine = QByteArray(),
                          UpdaterProcess::AtTheLine atTheLine = UpdaterProcess::AtTheLine::Kill);
    UpdaterProcess::Machine machine() const;
    // Runs the program until its support log tells that, then closes it as a player does.
    UpdaterRun runUntilLogged(const QString &program, const QString &logged);
    QString supportLog() const;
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

UpdaterProcess::Machine tst_EndToEnd::machine() const
{
    return { home, temp, QFileInfo(home).path() + QStringLiteral("/runtime"), sandbox.path() };
}

// Runs the program as a user would, in the sandbox; see UpdaterProcess::run().
UpdaterRun tst_EndToEnd::runUpdater(const QString &program, const QByteArray &stopAfterLine,
                                    UpdaterProcess::AtTheLine atTheLine)
{
    return UpdaterProcess(program, packageUrl).run(machine(), {}, stopAfterLine, ProgramTimeoutMs, atTheLine);
}

QString tst_EndToEnd::supportLog() const
{
    return QString::fromUtf8(readFile(temp + QStringLiteral("/TolvaUpdate.log")));
}

UpdaterRun tst_EndToEnd::runUntilLogged(const QString &program, const QString &logged)
{
    const std::unique_ptr<QProcess> updater = UpdaterProcess(program, packageUrl).start(machine());
    QByteArray output;
    const QDeadlineTimer deadline(ProgramTimeoutMs);
    while (!deadline.hasExpired() && updater->state() != QProcess::NotRunning && !supportLog().contains(logged)) {
        QTest::qWait(20);
        output += updater->readAll();
    }
    // Long enough for anything that would follow on its own to begin.
    QTest::qWait(1000);
    const bool running = updater->state() == QProcess::Running;
    updater->terminate();
    UpdaterRun run = UpdaterProcess::finish(*updater, QByteArray(), ProgramTimeoutMs,
                                            UpdaterProcess::AtTheLine::Kill, output);
    run.closed = running;
    return run;
}

// What every successful update leaves: the package installed, the previous installation moved
// aside, the package kept in the temporary folder and four working shortcuts.
void tst_EndToEnd::verifyUpdate(const UpdaterRun &run, const QString &runTemp)
{
    const QString temp = runTemp.isEmpty() ? this->temp : runTemp;
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 0, run.output.constData());

    QCOMPARE(installedTree(installFolder), package);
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

    // The support log beside the package keeps those lines, what the program is and how it ended;
    // one line counts the files moved aside in place of their "true" each.
    QFile supportLog(temp + QStringLiteral("/TolvaUpdate.log"));
    QVERIFY(supportLog.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(supportLog.readAll());
    QStringList logLines = lines;
    logLines.replaceInStrings(QRegularExpression(QStringLiteral("^true$")), QString());
    logLines.removeAll(QString());
    logLines.insert(logLines.indexOf(QStringLiteral("Zip ret:  0")), QStringLiteral("files moved aside: 4\n"));
    QVERIFY2(!QRegularExpression(QStringLiteral("\\.\\d{3} (true|false)\n")).match(logged).hasMatch(), qPrintable(logged));
    const QStringList expected = QStringList{ QStringLiteral("Tolva Update "),
                                              QStringLiteral("package URL: ") + packageUrl.toString(QUrl::RemoveUserInfo),
                                              QStringLiteral("installation folder: ") + installFolder,
                                              QStringLiteral("public key: ") }
            + logLines + QStringList{ QStringLiteral("exit code 0") };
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
    // Beside the download, the package's end, once, for the staging while downloading, and its
    // chunk index, which this server does not have.
    QCOMPARE(proxy.suffixConnectionCount(), 1);
    QVERIFY(proxy.suffixBytesForwarded() > 0 && proxy.suffixBytesForwarded() < size);
    QCOMPARE(proxy.indexConnectionCount(), 1);

    QStringList statuses;
    for (const QString &line : nginx.accessLog())
        statuses += line.section(QLatin1Char(' '), 0, 0);
    statuses.sort();
    QCOMPARE(statuses, (QStringList{ "200", "206", "206", "206", "206", "404" }));
    QVERIFY2(run.output.contains("Download finished."), run.output.constData());
    QVERIFY(!QFileInfo::exists(temp + QStringLiteral("/Tolva.zip.part")));
}

// A server that holds every request to 1 MB/s: the download takes more connections, each
// part at its place. Killed once several parts are on their way, the next run fetches only
// what its record does not name, and the package is the server's, byte for byte.
void tst_EndToEnd::killedWithSeveralPartsInFlight()
{
    FileTree large = package;
    QByteArray noise(20 * 1024 * 1024, Qt::Uninitialized);
    quint32 state = 88172645u;
    for (int i = 0; i < noise.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        noise[i] = char(state >> 24);
    }
    large.insert(QStringLiteral("data/maps/large.map"), noise);
    QVERIFY(writePackage(www + packageUrl.path(), large));
    const qint64 size = QFileInfo(www + packageUrl.path()).size();
    NginxServer nginx;
    nginx.setServerDirectives(QStringLiteral("limit_rate 1m;"));
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    const QString recordPath = temp + QStringLiteral("/Tolva.zip.resume");
    const std::unique_ptr<QProcess> first = UpdaterProcess(QStringLiteral(TOLVA_UPDATE_PROGRAM), packageUrl).start(machine());
    const QDeadlineTimer deadline(ProgramTimeoutMs);
    auto partsRecorded = [&] {
        const std::optional<ResumeRecord> record = ResumeRecord::fromJson(readFile(recordPath));
        return record && record->byRanges && record->present.ranges().size() >= 3;
    };
    while (!deadline.hasExpired() && first->state() != QProcess::NotRunning && !partsRecorded())
        QTest::qWait(20);
    QVERIFY2(first->state() == QProcess::Running, "the first run ended before it had parts in flight");
    first->kill();
    QVERIFY(first->waitForFinished(10000));
    const std::optional<ResumeRecord> record = ResumeRecord::fromJson(readFile(recordPath));
    QVERIFY(record && record->byRanges);
    const qint64 there = record->present.totalLength();
    QVERIFY(there > 0 && there < size);
    const int linesBefore = nginx.accessLog().size();

    package = large;
    const UpdaterRun run = runUpdater();
    verifyUpdate(run);
    QVERIFY2(supportLog().contains(QStringLiteral("the body by ranges: from byte %1, %2 of %3 bytes there")
                                           .arg(record->present.ranges().first().begin == 0 ? record->present.ranges().first().end : 0)
                                           .arg(there).arg(size)),
             qPrintable(supportLog()));
    // The second run fetched what the record did not name, and little more: what connections
    // cut at the end of their part had read beyond it.
    qint64 sent = 0;
    for (const QString &line : nginx.accessLog().mid(linesBefore)) {
        if (line.section(QLatin1Char(' '), 2).startsWith(QLatin1String("\"bytes=-")))
            continue; // the package's end, read for the staging
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    }
    QVERIFY2(sent >= size - there && sent <= size - there + 8 * 384 * 1024,
             qPrintable(QStringLiteral("%1 bytes sent for the %2 missing").arg(sent).arg(size - there)));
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
    const QByteArray stamp = installedTree(installFolder).value(QStringLiteral(".package-timestamp"));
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
    // The package's end (for the staging while downloading), the package, its signature, and
    // its chunk index, which this server does not have (no signature of it is asked for).
    QStringList statuses;
    for (const QString &line : nginx.accessLog())
        statuses += line.section(QLatin1Char(' '), 0, 0);
    statuses.sort();
    QCOMPARE(statuses, (QStringList{ "200", "200", "206", "404" }));
#endif
}

// The build names two package URLs; nothing listens at the first. The program takes the
// second, for the package, its signature and the files beside it, and the run is an update
// like any other.
void tst_EndToEnd::signedUpdateFromTheSecondMirror()
{
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
    QSKIP("minisign was not found when configuring: no signed test build");
#else
    QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());
    ClosedPort down;
    QUrl first = packageUrl;
    first.setPort(down.port());

    UpdaterProcess updater(QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM), first);
    updater.setMirrors({ packageUrl });
    const UpdaterRun run = updater.run(machine(), {}, QByteArray(), ProgramTimeoutMs);
    QFile::remove(installFolder + QStringLiteral("/.package-timestamp"));
    verifyUpdate(run);
    if (QTest::currentTestFailed())
        return;
    verifySuccessLines(diagnosticLines(run.output));
    const QString logged = supportLog();
    for (const QString &line : { QStringLiteral(" package URL: ") + first.toString(QUrl::RemoveUserInfo),
                                 QStringLiteral(" package URL 2: ") + packageUrl.toString(QUrl::RemoveUserInfo),
                                 QStringLiteral(" the package comes from package URL 2 of 2\n"),
                                 QStringLiteral(" package signature: proven") })
        QVERIFY2(logged.contains(line), qPrintable(line + QStringLiteral(" missing in:\n") + logged));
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

    const UpdaterRun run = runUpdater(QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM), "Package signature: ",
                                      UpdaterProcess::AtTheLine::Close);
    QVERIFY2(run.closed, run.output.constData()); // still showing the failure, until closed
    QCOMPARE(run.exitCode, 3);
    const QStringList lines = diagnosticLines(run.output);
    QCOMPARE(lines.size(), 5);
    verifyTlsLines(lines);
    QCOMPARE(lines.mid(2, 2), (QStringList{ "Finished", "Download finished." }));
    QVERIFY2(lines.last().startsWith(QStringLiteral("Package signature: bad signature")), qPrintable(lines.last()));

    QCOMPARE(installedTree(installFolder), previousInstallation);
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
        FileTree tree = installedTree(installFolder);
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
    // Beside them one request for the package's chunk index and one for its delta description,
    // which this server does not have.
    qint64 sent = 0;
    QStringList log = nginx.accessLog().mid(firstRequests);
    if (signedBuild)
        QCOMPARE(log.takeLast().section(QLatin1Char(' '), 0, 0), QStringLiteral("200"));
    const QStringList notFound = log.filter(QRegularExpression(QStringLiteral("^404 ")));
    QCOMPARE(notFound.size(), 2);
    for (const QString &line : notFound) {
        const QString range = line.section(QLatin1Char(' '), 2, 2);
        QVERIFY2(range == QLatin1String("\"\"") || range == QLatin1String("\"-\""),
                 qPrintable(line)); // asked for whole, not by ranges
        log.removeAll(line);
    }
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
// command alone: release 1 signed by release key A under key list 1, onto a machine without an
// installation; key list 2 moves to key B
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
    const auto publishPackage = [&](const FileTree &tree, const MinisignTool::KeyPair &release, const QString &out,
                                    const QString &version) {
        const QString source = keys.filePath(QStringLiteral("game"));
        QDir(source).removeRecursively();
        return writeTree(source, tree)
                && publishTool({ source, out, QStringLiteral("--secret-key"), release.secretKeyFile,
                                 QStringLiteral("--expires-in"), QStringLiteral("30d"),
                                 QStringLiteral("--product"), QStringLiteral("tolva-e2e"),
                                 QStringLiteral("--channel"), QStringLiteral("stable"),
                                 QStringLiteral("--version"), version });
    };
    const auto serve = [&](const QString &from) {
        for (const char *name : { "Tolva.zip", "Tolva.zip.minisig", "Tolva.zip.index", "Tolva.zip.index.minisig" }) {
            QFile::remove(folder + QLatin1Char('/') + QLatin1String(name));
            if (!QFile::copy(from + QLatin1Char('/') + QLatin1String(name), folder + QLatin1Char('/') + QLatin1String(name)))
                return false;
        }
        return true;
    };
    const auto installed = [this] {
        FileTree tree = installedTree(installFolder);
        tree.remove(QStringLiteral(".package-timestamp"));
        tree.remove(QStringLiteral(".package-version"));
        tree.remove(QStringLiteral(".keys-version"));
        return tree;
    };
    const auto installedVersion = [this] {
        return readTree(installFolder).value(QStringLiteral(".package-version")).trimmed();
    };
    const auto keysVersion = [this] {
        return installedTree(installFolder).value(QStringLiteral(".keys-version")).trimmed();
    };
    NginxServer nginx;
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    // Release 1, signed by A, onto a new player's machine: no installation folder yet, so the
    // key list's version goes in with the package's files.
    QVERIFY(QDir(installFolder).removeRecursively());
    QVERIFY2(publishKeyList(1, *keyA, std::nullopt) && publishPackage(package, *keyA, folder, QStringLiteral("1.0")),
             qPrintable(toolOutput));
    UpdaterRun run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM));
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    QCOMPARE(installed(), package);
    QCOMPARE(keysVersion(), QByteArray("1"));
    QStringList lines = diagnosticLines(run.output);
    QCOMPARE(lines.mid(2), (QStringList{ "Finished", "Download finished.", "Zip ret:  0" }));

    // Key list 2 moves to B; release 2, signed by B.
    FileTree release2 = package;
    release2.insert(QStringLiteral("readme.txt"), "version 3\n");
    QVERIFY2(publishKeyList(2, *keyB, *keyA) && publishPackage(release2, *keyB, folder, QStringLiteral("2.0")),
             qPrintable(toolOutput));
    run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM));
    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    QCOMPARE(installed(), release2);
    QCOMPARE(keysVersion(), QByteArray("2"));
    QCOMPARE(installedVersion(), QByteArray("2.0"));
    lines = diagnosticLines(run.output);
    QVERIFY2(lines.filter(QStringLiteral("Package signature")).isEmpty(), run.output.constData());
    QCOMPARE(lines.last(), QStringLiteral("Zip ret:  0"));

    // Last month's folder published again by B, under a lower version in a folder of its own:
    // signed later and by a valid key, refused for its version, and the installation stays.
    const QString lower = keys.filePath(QStringLiteral("lower"));
    QVERIFY2(publishPackage(package, *keyB, lower, QStringLiteral("1.5")) && serve(lower), qPrintable(toolOutput));
    run = runUpdater(QStringLiteral(TOLVA_ROTATION_UPDATE_PROGRAM), "Package signature: ");
    QVERIFY2(!run.finished, run.output.constData());
    lines = diagnosticLines(run.output);
    QVERIFY2(lines.last().startsWith(QStringLiteral("Package signature: older version: version 1.5, installed 2.0")),
             qPrintable(lines.last()));
    QCOMPARE(installed(), release2);
    QCOMPARE(installedVersion(), QByteArray("2.0"));

    // Release 3, signed by A after all (the command signs with A only where no key list says
    // otherwise): refused, and the window stays on the reason.
    FileTree release3 = release2;
    release3.insert(QStringLiteral("readme.txt"), "version 4\n");
    const QString elsewhere = keys.filePath(QStringLiteral("by-a"));
    QVERIFY2(publishPackage(release3, *keyA, elsewhere, QStringLiteral("3.0")) && serve(elsewhere), qPrintable(toolOutput));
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
        const UpdaterRun run = runUpdater(QStringLiteral(TOLVA_UPDATE_PROGRAM), "Recovery failed: ",
                                          UpdaterProcess::AtTheLine::Close);
        QVERIFY2(run.closed, run.output.constData()); // the window waits for the player
        QCOMPARE(run.exitCode, 5);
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

void tst_EndToEnd::exitCodeTellsHowTheRunEnded_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("closeWhenLogged"); // the window is closed once the support log says so
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("shortcuts");

    QTest::newRow("closed during the download") << "slow server" << "GET " << 1 << false;
    QTest::newRow("download failed") << "no package on the server" << "Download failed: " << 2 << false;
    QTest::newRow("package refused: its signature") << "tampered package" << "Package signature: bad signature" << 3
                                                    << false;
    QTest::newRow("package refused: no package this program installs") << "no programs in the package"
                                                                       << "installation ended: " << 3 << true;
    QTest::newRow("installation failed, undone") << "a folder in the way" << "installation ended: " << 4 << false;
    QTest::newRow("installation failed: the package does not unpack") << "damaged package" << "installation ended: "
                                                                       << 4 << true;
    QTest::newRow("installation incomplete") << "damaged journal" << "Recovery failed: " << 5 << false;
}

// A launcher or a script learns from the exit code how the run ended. Each run is left on its
// failure (or in the middle of its download) and closed as a player closes the window; the
// previous installation is still in place and nothing is installed.
void tst_EndToEnd::exitCodeTellsHowTheRunEnded()
{
    QFETCH(QString, trouble);
    QFETCH(QString, closeWhenLogged);
    QFETCH(int, exitCode);
    QFETCH(bool, shortcuts);
    QString program = QStringLiteral(TOLVA_UPDATE_PROGRAM);
    NginxServer nginx;
    const QString served = www + packageUrl.path();
    if (trouble == QLatin1String("slow server")) {
        nginx.setServerDirectives(QStringLiteral("limit_rate 20k;"));
    } else if (trouble == QLatin1String("no package on the server")) {
        QVERIFY(QFile::remove(served));
    } else if (trouble == QLatin1String("tampered package")) {
#ifndef TOLVA_SIGNED_UPDATE_PROGRAM
        QSKIP("minisign was not found when configuring: no signed test build");
#else
        QVERIFY2(signPackage(), qPrintable(MinisignTool::lastError()));
        QByteArray bytes = readFile(served);
        bytes[10] = char(bytes[10] ^ 0x01); // the first entry's modification time
        QVERIFY(writeFile(served, bytes));
        program = QStringLiteral(TOLVA_SIGNED_UPDATE_PROGRAM);
#endif
    } else if (trouble == QLatin1String("no programs in the package")) {
        QVERIFY(writePackage(served, { { QStringLiteral("readme.txt"), "no programs" } }));
    } else if (trouble == QLatin1String("a folder in the way")) {
        // A folder where the package has a file, holding a hidden file that keeps it there.
        QVERIFY(writeFile(installFolder + QStringLiteral("/readme.txt.d/.keep"), "kept"));
        FileTree blocked = package;
        blocked.insert(QStringLiteral("readme.txt.d"), "a file now");
        QVERIFY(writePackage(served, blocked));
    } else if (trouble == QLatin1String("damaged package")) {
        RawZipWriter writer;
        for (auto it = package.cbegin(); it != package.cend(); ++it) {
            RawZipEntry entry = RawZipEntry::file(it.key().toUtf8(), it.value(), RawZipEntry::Deflated);
            if (it.key() == QLatin1String("readme.txt"))
                entry.crc = RawZipWriter::crc32(entry.data) ^ 1u;
            writer.add(entry);
        }
        QVERIFY(writer.writeTo(served));
    } else if (trouble == QLatin1String("damaged journal")) {
        QVERIFY(writeFile(installFolder + QStringLiteral(".update/journal"), "tolva-install-journal 1\ninstall"));
    }
    const QStringList installedBefore = snapshot(installFolder);
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());

    const UpdaterRun run = runUntilLogged(program, closeWhenLogged);

    QVERIFY2(run.closed, run.output.constData()); // it waited for the player
    QVERIFY2(run.finished, run.output.constData());
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(supportLog().endsWith(QStringLiteral(" exit code %1\n").arg(exitCode)), qPrintable(supportLog().right(500)));
    QCOMPARE(snapshot(installFolder), installedBefore);
    QVERIFY(!QFileInfo::exists(installFolder + QStringLiteral(".update/new")));
    QCOMPARE(QDir(desktop).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(), shortcuts ? 4 : 0);
}

void tst_EndToEnd::secondStartLeavesItToTheFirst_data()
{
    QTest::addColumn<bool>("firstAnswers");
    QTest::newRow("the first run's window comes forward") << true;
    QTest::newRow("the first run does not answer") << false;
}

// Started a second time on one installation while the first run downloads, the program touches
// nothing (no request, no file of the installation or the temporary folder) and ends with the
// exit code that says so; the first run brings its window forward, or, when it cannot answer,
// the second start says that another run is updating and waits for the player to close it. The
// first run goes on as if nothing had happened.
void tst_EndToEnd::secondStartLeavesItToTheFirst()
{
    QFETCH(bool, firstAnswers);
    NginxServer nginx;
    nginx.setServerDirectives(QStringLiteral("limit_rate 20k;"));
    QVERIFY2(nginx.start(www), qPrintable(nginx.errorString()));
    serveAt(nginx.port());
    const QString part = temp + QStringLiteral("/Tolva.zip.part");
    const UpdaterProcess updater(QStringLiteral(TOLVA_UPDATE_PROGRAM), packageUrl);
    const std::unique_ptr<QProcess> first = updater.start(machine());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 15000);
    if (!firstAnswers)
        QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
    const auto allButTheFirstRunsLog = [this] {
        QStringList entries;
        for (const QString &entry : snapshot(QFileInfo(home).path())) {
            if (!entry.startsWith(QLatin1String("tmp/TolvaUpdate.log=")) && !entry.startsWith(QLatin1String("tmp/Tolva.zip.part=")))
                entries += entry;
        }
        return entries;
    };
    const QStringList before = allButTheFirstRunsLog();
    const qint64 partBefore = QFileInfo(part).size();

    const UpdaterRun second = firstAnswers ? updater.run(machine(), {}, QByteArray(), ProgramTimeoutMs)
                                           : updater.run(machine(), {}, "Another run is updating", ProgramTimeoutMs,
                                                         UpdaterProcess::AtTheLine::Close);

    QVERIFY2(second.finished, second.output.constData());
    QCOMPARE(second.exitStatus, QProcess::NormalExit);
    QCOMPARE(second.exitCode, 6);
    QCOMPARE(second.closed, !firstAnswers); // the message stays until the player closes it
    const QString shown = QStringLiteral("Another run is updating ") + installFolder
            + (firstAnswers ? QStringLiteral(" - its window is brought forward") : QStringLiteral(" - it does not answer"));
    QVERIFY2(second.output.contains(shown.toUtf8()), second.output.constData());
    QVERIFY2(!second.output.contains("OpenSSL"), second.output.constData());
    QCOMPARE(allButTheFirstRunsLog(), before);
    QCOMPARE(supportLog().count(QStringLiteral(" Tolva Update ")), 1);
    QCOMPARE(supportLog().contains(QStringLiteral("another start asked for this run's window: brought forward")),
             firstAnswers);

    // The first run goes on; closed, it ends as a run closed during its download does. The
    // server saw its requests alone: the package's end and the package (and beside them, maybe,
    // the package's chunk index, which this server does not have).
    if (!firstAnswers)
        QCOMPARE(::kill(pid_t(first->processId()), SIGCONT), 0);
    QVERIFY(QFileInfo(part).size() >= partBefore);
    first->terminate();
    const UpdaterRun firstRun = UpdaterProcess::finish(*first, QByteArray(), ProgramTimeoutMs);
    QVERIFY2(firstRun.finished, firstRun.output.constData());
    QCOMPARE(firstRun.exitCode, 1);
    QCOMPARE(nginx.accessLog().filter(QRegularExpression(QStringLiteral(" /Tolva\\.zip$"))).size(), 2);
    QCOMPARE(nginx.accessLog().filter(QRegularExpression(QStringLiteral(" /Tolva\\.zip\\.index$"))).size(),
             nginx.accessLog().size() - 2);
    QCOMPARE(readTree(installFolder), previousInstallation);
}

// The game keeps its saved game in the installation. Installed by this updater, the next
// update leaves it there (and copies it aside with the previous installation); the files of
// the previous package go aside as always.
void tst_EndToEnd::playersSavedGameStays()
{
    QVERIFY2(pythonServer.start(www), qPrintable(pythonServer.errorString()));
    serveAt(pythonServer.port());
    verifyUpdate(runUpdater());
    if (QTest::currentTestFailed())
        return;
    // The game runs and saves; then a new release.
    QVERIFY(writeFile(installFolder + QStringLiteral("/data/saves/slot2.sav"), "saved after the update"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/options.cfg"), "fullscreen=1"));
    const FileTree firstRelease = package;
    package.insert(QStringLiteral("readme.txt"), "version 3\n");
    package.remove(QStringLiteral("data/config.ini"));
    QVERIFY(placePackage());

    const UpdaterRun run = runUpdater();

    QVERIFY2(run.finished && run.exitCode == 0, run.output.constData());
    FileTree expected = package;
    expected.insert(QStringLiteral("data/saves/slot2.sav"), "saved after the update");
    expected.insert(QStringLiteral("options.cfg"), "fullscreen=1");
    QCOMPARE(installedTree(installFolder), expected);
    FileTree aside = previousInstallation;
    for (auto it = firstRelease.cbegin(); it != firstRelease.cend(); ++it)
        aside.insert(it.key(), it.value());
    aside.insert(QStringLiteral("data/saves/slot2.sav"), "saved after the update");
    aside.insert(QStringLiteral("options.cfg"), "fullscreen=1");
    QCOMPARE(readTree(temp + QStringLiteral("/Tolva")), aside);
    // One line per file of the previous installation, moved or copied.
    QStringList lines = diagnosticLines(run.output).mid(4);
    QCOMPARE(lines.takeLast(), QStringLiteral("Zip ret:  0"));
    QCOMPARE(lines, QStringList(QVector<QString>(firstRelease.size() + 2, QStringLiteral("true")).toList()));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
