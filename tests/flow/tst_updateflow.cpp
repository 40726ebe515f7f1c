#include "flow/updateflow.h"

#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "install/packageinstaller.h"
#include "log/supportlog.h"

#include "../install/faultyfilesystem.h"
#include "../install/installfixture.h"
#include "forwardproxy.h"
#include "proxyenvironment.h"
#include "flowundertest.h"
#include "messagecapture.h"
#include "minihttpserver.h"
#include "packagefixture.h"
#include "rangefileserver.h"

#include <algorithm>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const FileTree package = withPrograms({ { QStringLiteral("data/readme.txt"), "new" } });

} // namespace

Q_DECLARE_METATYPE(QList<MiniHttpServer::Fault>)
Q_DECLARE_METATYPE(QList<qint64>)
Q_DECLARE_METATYPE(MiniHttpServer::Response)

namespace {

// The requests a server answered, one a line, for a failure's message.
QString describe(const QList<RangeFileServer::Request> &requests)
{
    QStringList lines;
    for (const RangeFileServer::Request &request : requests)
        lines += QStringLiteral("%1 %2 \"%3\"").arg(request.status).arg(request.path, QString::fromLatin1(request.range));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class tst_UpdateFlow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void completeUpdate();
    void breaksAreResumedByThemselves_data();
    void breaksAreResumedByThemselves();
    void finalFailureIsNotTriedAgain();
    void transientFailuresAreTriedAgainThenGiveUp();
    void retryStartsANewRound();
    void retryIsIgnoredUnlessTheDownloadFailed();
    void unpackFailureIsReportedAndTheSequenceGoesOn();
    void installFailureWaitsForRetry();
    void closeWhileUnpackingCancels();
    void closeWhileDownloadingEndsAtOnce();
    void interruptedInstallationRecoveredAtStart_data();
    void interruptedInstallationRecoveredAtStart();
    void unrecoverableInstallationWaitsForRetry();
    void updatesFromThePreviousPackage_data();
    void updatesFromThePreviousPackage();
    void updateThroughAProxyWithAPassword();
    void supportLogTellsWhatHappened_data();
    void supportLogTellsWhatHappened();
    void supportLogTellsWhatEachAnswerBrought_data();
    void supportLogTellsWhatEachAnswerBrought();

private:
    void makeFlow(const QString &path, QList<int> retryDelaysMs = {});

    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MiniHttpServer> server;
    std::unique_ptr<MessageCapture> log;
    UpdateSettings settings;
    std::unique_ptr<FlowUnderTest> flow;
};

void tst_UpdateFlow::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
    log = std::make_unique<MessageCapture>();
}

void tst_UpdateFlow::cleanup()
{
    flow.reset();
    server.reset();
    log.reset();
    sandbox.reset();
}

void tst_UpdateFlow::makeFlow(const QString &path, QList<int> retryDelaysMs)
{
    settings = sandboxedSettings(sandbox->path(), server->url(path).toString());
    settings.retryDelaysMs = retryDelaysMs;
    flow = std::make_unique<FlowUnderTest>(settings);
}

void tst_UpdateFlow::completeUpdate()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(package)));
    makeFlow("/Tolva.zip", { 10, 10 });
    QVERIFY(writeTree(settings.installFolder, { { "old.txt", "old" } }));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->state(), UpdateFlow::State::Finished);
    QCOMPARE(flow->outcome(), RunOutcome::Updated);
    QCOMPARE(installedTree(settings.installFolder), package);
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), (FileTree{ { "old.txt", "old" } }));
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "Zip ret:  0" }));
    // Half a second from the package's end to the swap, however soon the download is put in place.
    const QList<qint64> times = log->debugLineTimes();
    QVERIFY2(times[2] - times[0] >= 500, qPrintable(QString::number(times[2] - times[0])));
    QCOMPARE(flow->pending.count(), 0);
    QCOMPARE(flow->failed.count(), 0);
    QCOMPARE(flow->unpackFailed.count(), 0);
    QCOMPARE(QDir(settings.desktopFolder).entryList(QDir::System | QDir::Files).size(), 4);
}

using Fault = MiniHttpServer::Fault;

namespace {

// Large enough that 1 % of it is several pieces of the paced server: a download that started
// over instead of resuming would show in the bytes sent.
FileTree largePackage()
{
    FileTree tree = package;
    QByteArray noise(400 * 1024, Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char &byte : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state);
    }
    tree.insert(QStringLiteral("data/noise.bin"), noise); // does not compress
    return tree;
}

} // namespace

void tst_UpdateFlow::breaksAreResumedByThemselves_data()
{
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<int>("tries");
    QTest::addColumn<bool>("resumed");
    // Where each request asks the body to begin: 0 for no Range header, else the offset of
    // the break before it (give or take what the break lost in flight).
    QTest::addColumn<QList<qint64>>("startsAt");

    const qint64 size = packageBytes(largePackage()).size();
    QVERIFY(size > 400 * 1024);
    QTest::newRow("break at 1 %") << QList<Fault>{ Fault::drop(size / 100) } << 1 << true
                                  << QList<qint64>{ 0, size / 100 };
    QTest::newRow("breaks at 1 %, 50 % and 99 %")
            << QList<Fault>{ Fault::drop(size / 100), Fault::drop(size / 2), Fault::drop(size * 99 / 100) }
            << 3 << true << QList<qint64>{ 0, size / 100, size / 2, size * 99 / 100 };
    QTest::newRow("stall at half") << QList<Fault>{ Fault::stall(size / 2) } << 1 << true
                                   << QList<qint64>{ 0, size / 2 };
    QTest::newRow("busy, then a break")
            << QList<Fault>{ Fault::unavailable(0, "0"), Fault::drop(size / 3) } << 2 << true
            << QList<qint64>{ 0, 0, size / 3 };
    // A new file on the server: what was fetched of the old one is worth nothing. The resumed
    // request names the old file in If-Range, and the server sends the new one whole.
    QTest::newRow("file replaced during the download")
            << QList<Fault>{ Fault::changeValidator(size / 2) } << 1 << false << QList<qint64>{ 0, size / 2 };
}

// The whole update goes through, with the previous installation moved aside once and the
// package left in the temporary folder as after an unbroken download.
void tst_UpdateFlow::breaksAreResumedByThemselves()
{
    QFETCH(QList<Fault>, faults);
    QFETCH(int, tries);
    QFETCH(bool, resumed);
    QFETCH(QList<qint64>, startsAt);

    const FileTree large = largePackage();
    const QByteArray bytes = packageBytes(large);
    MiniHttpServer::Response response = MiniHttpServer::resumable(bytes);
    response.faults = faults;
    // Paced: a break may still cost what was in flight (the network layer drops it), one piece.
    const int pieceSize = 1024;
    response.pieceSize = pieceSize;
    response.pieceIntervalMs = 1;
    server->setResponse("/Tolva.zip", response);
    makeFlow("/Tolva.zip", { 10, 10, 10, 10, 10 });
    // Long enough that a loaded machine's pause between two pieces is no stall; only the
    // server's own stall, which never ends, is one.
    settings.stallTimeoutMs = 2000;
    flow = std::make_unique<FlowUnderTest>(settings);
    QVERIFY(writeTree(settings.installFolder, { { "old.txt", "old" } }));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 20000);
    QCOMPARE(flow->pending.count(), tries);
    QCOMPARE(installedTree(settings.installFolder), large);
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), (FileTree{ { "old.txt", "old" } }));
    QFile left(settings.tempFolder + QStringLiteral("/Tolva.zip"));
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), bytes);

    const QList<MiniHttpServer::Request> requests = server->requests();
    QCOMPARE(requests.size(), startsAt.size());
    for (int i = 0; i < requests.size(); ++i) {
        const QByteArray range = requests.at(i).range;
        if (startsAt.at(i) == 0) {
            QCOMPARE(range, QByteArray());
            continue;
        }
        QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        QVERIFY2(from > startsAt.at(i) - 2 * pieceSize && from <= startsAt.at(i), range.constData());
        QVERIFY(!requests.at(i).ifRange.isEmpty());
    }
    const qint64 restartedBytes = resumed ? 0 : startsAt.last();
    QVERIFY2(server->bodyBytesSent() <= bytes.size() + restartedBytes + tries * pieceSize,
             qPrintable(QString::number(server->bodyBytesSent())));
    QVERIFY2(server->bodyBytesSent() >= bytes.size() + restartedBytes - tries * 2 * pieceSize,
             qPrintable(QString::number(server->bodyBytesSent())));
    QCOMPARE(log->debugLines().filter(QStringLiteral("Download finished.")).size(), 1);
    QCOMPARE(log->debugLines().filter(QRegularExpression(QStringLiteral("^(true|false)$"))),
             QStringList{ "true" });
}

void tst_UpdateFlow::finalFailureIsNotTriedAgain()
{
    makeFlow("/missing/Tolva.zip", { 10, 10 });
    QVERIFY(writeFile(settings.tempFolder + QStringLiteral("/Tolva.zip"), "the previous package"));
    flow->start();
    QTRY_COMPARE(flow->failed.count(), 1);
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, UpdateFailure::Reason::HttpStatus);
    QCOMPARE(error.httpStatus, 404);
    QCOMPARE(flow->state(), UpdateFlow::State::DownloadFailed);
    QCOMPARE(flow->outcome(), RunOutcome::DownloadFailed);

    QTest::qWait(100);
    QCOMPARE(server->requestedPaths(), QStringList{ "/missing/Tolva.zip" });
    QCOMPARE(flow->pending.count(), 0);
    QCOMPARE(flow->finished.count(), 0);
    QVERIFY(!QFileInfo::exists(settings.installFolder));
    QFile previous(settings.tempFolder + QStringLiteral("/Tolva.zip"));
    QVERIFY(previous.open(QIODevice::ReadOnly));
    QCOMPARE(previous.readAll(), QByteArray("the previous package"));
}

void tst_UpdateFlow::transientFailuresAreTriedAgainThenGiveUp()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::status(503, "busy"));
    makeFlow("/Tolva.zip", { 10, 20, 30 });
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 10000);

    QCOMPARE(server->requestedPaths().size(), 4);
    QList<int> tries;
    for (const QList<QVariant> &arguments : flow->pending) {
        QCOMPARE(arguments.at(0).value<UpdateFailure>().httpStatus, 503);
        QCOMPARE(arguments.at(1).toInt(), 1); // seconds left, never shown as 0
        QCOMPARE(arguments.at(3).toInt(), 3);
        tries << arguments.at(2).toInt();
    }
    QCOMPARE(tries, (QList<int>{ 1, 2, 3 }));
    QCOMPARE(flow->state(), UpdateFlow::State::DownloadFailed);
}

void tst_UpdateFlow::retryStartsANewRound()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::status(503, "busy"));
    makeFlow("/Tolva.zip", { 10 });
    flow->start();
    QTRY_COMPARE(flow->failed.count(), 1);
    QCOMPARE(server->requestedPaths().size(), 2);

    // The user retries once the server is back: a full round again, and this time the update.
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(package)));
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(server->requestedPaths().size(), 3);
    QCOMPARE(installedTree(settings.installFolder), package);
}

void tst_UpdateFlow::retryIsIgnoredUnlessTheDownloadFailed()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::status(503, "busy"));
    makeFlow("/Tolva.zip", { 2000 });
    flow->start();
    QTRY_COMPARE(flow->pending.count(), 1);
    QCOMPARE(flow->state(), UpdateFlow::State::WaitingToRetry);

    flow->retry(); // neither hurries the waiting try nor adds one
    QTest::qWait(200);
    QCOMPARE(server->requestedPaths().size(), 1);
    QCOMPARE(flow->state(), UpdateFlow::State::WaitingToRetry);
}

void tst_UpdateFlow::unpackFailureIsReportedAndTheSequenceGoesOn()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::ok("<html>not a package</html>"));
    makeFlow("/Tolva.zip");
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->unpackFailed.count(), 1);
    const int result = flow->unpackFailed.first().first().toInt();
    QVERIFY(result < 0);
    QCOMPARE(flow->outcome(), RunOutcome::PackageRefused);
    QCOMPARE(log->debugLines().last(), QStringLiteral("Zip ret:  %1").arg(result));
}

// A hidden folder of the previous installation stands where the package has a file: the
// installation fails with every step undone, and installs once the user has moved it.
void tst_UpdateFlow::installFailureWaitsForRetry()
{
    FileTree withBlockedFile = package;
    withBlockedFile.insert(QStringLiteral(".cache"), "a file now");
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(withBlockedFile)));
    makeFlow("/Tolva.zip");
    const FileTree previous = { { "old.txt", "old" }, { ".cache/index", "hidden" } };
    QVERIFY(writeTree(settings.installFolder, previous));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->installFailed.count(), 1, 15000);
    const auto failure = flow->installFailed.first().first().value<UpdateFailure>();
    QCOMPARE(failure.reason, UpdateFailure::Reason::FolderInTheWay);
    QCOMPARE(failure.path, QStringLiteral(".cache"));
    QCOMPARE(flow->state(), UpdateFlow::State::InstallFailed);
    QCOMPARE(flow->outcome(), RunOutcome::InstallFailed);
    QCOMPARE(installedTree(settings.installFolder), previous);
    QTest::qWait(100);
    QCOMPARE(flow->finished.count(), 0);
    QCOMPARE(flow->unpackFailed.count(), 0);
    QVERIFY(QDir(settings.desktopFolder).isEmpty());

    QVERIFY(QDir(settings.installFolder + QStringLiteral("/.cache")).removeRecursively());
    log->clear();
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->outcome(), RunOutcome::Updated);
    QCOMPARE(installedTree(settings.installFolder), withBlockedFile);
    QCOMPARE(log->debugLines(), (QStringList{ "true", "Zip ret:  0" }));
    QCOMPARE(server->requestedPaths().size(), 1); // the downloaded package is installed again
}

void tst_UpdateFlow::closeWhileUnpackingCancels()
{
    // Large enough that the unpacking is still under way when the close arrives.
    FileTree large = package;
    for (int piece = 0; piece < 8; ++piece)
        large.insert(QStringLiteral("data/piece%1").arg(piece), QByteArray(16 * 1024 * 1024, char('a' + piece)));
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(large)));
    makeFlow("/Tolva.zip");
    const FileTree previous = { { "old.txt", "old" } };
    QVERIFY(writeTree(settings.installFolder, previous));
    bool mayEndAtOnce = true;
    connect(flow.get(), &UpdateFlow::installProgress, this, [&](qlonglong, qlonglong) {
        if (flow->finished.isEmpty() && mayEndAtOnce)
            mayEndAtOnce = flow->close();
    });

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 30000);

    QVERIFY(!mayEndAtOnce);
    QCOMPARE(flow->outcome(), RunOutcome::Closed);
    QCOMPARE(installedTree(settings.installFolder), previous);
    QVERIFY(!QFileInfo::exists(settings.installFolder + QStringLiteral(".update")));
    QVERIFY(QDir(settings.desktopFolder).isEmpty());
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished." }));
}

// The window's close during a download ends the program at once: nothing is installed or
// moved, and what arrived stays with its record, so that the next start goes on from there.
void tst_UpdateFlow::closeWhileDownloadingEndsAtOnce()
{
    const FileTree large = largePackage();
    const QByteArray bytes = packageBytes(large);
    const qint64 half = bytes.size() / 2;
    MiniHttpServer::Response stalling = MiniHttpServer::resumable(bytes);
    stalling.faults = { Fault::stall(half) };
    server->setResponse("/Tolva.zip", stalling);
    makeFlow("/Tolva.zip", { 10 });
    const FileTree previous = { { "old.txt", "old" } };
    QVERIFY(writeTree(settings.installFolder, previous));
    const QString part = settings.tempFolder + QStringLiteral("/Tolva.zip.part");

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(part).size(), half, 15000);
    QVERIFY(flow->close());
    QCOMPARE(flow->state(), UpdateFlow::State::Downloading);
    QCOMPARE(flow->outcome(), RunOutcome::Closed);
    QCOMPARE(flow->finished.count(), 0);
    flow.reset(); // the program ends
    QCOMPARE(QFileInfo(part).size(), half);
    QVERIFY(QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva.zip.resume")));
    QCOMPARE(installedTree(settings.installFolder), previous);
    QVERIFY(!QFileInfo::exists(settings.installFolder + QStringLiteral(".update")));
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva")));
    QVERIFY(QDir(settings.desktopFolder).isEmpty());

    makeFlow("/Tolva.zip", { 10 });
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(installedTree(settings.installFolder), large);
    QCOMPARE(server->requests().size(), 2);
    QCOMPARE(server->requests().last().range, "bytes=" + QByteArray::number(half) + '-');
    QCOMPARE(server->bodyBytesSent(), qint64(bytes.size()));
}

namespace {

const FileTree previousInstallation = { { "TolvaServer1.exe", "old" }, { "data/old.txt", "old" },
                                        { "readme.txt", "old" } };

// The steps of an installation of the package over the previous installation.
QStringList stepsOfAnInstallation()
{
    QTemporaryDir scratch;
    const QString installFolder = scratch.filePath(QStringLiteral("Tolva"));
    const QString tempFolder = scratch.filePath(QStringLiteral("tmp"));
    if (!writeTree(installFolder, previousInstallation) || !QDir().mkpath(tempFolder)
        || !writePackage(tempFolder + QStringLiteral("/Tolva.zip"), package))
        return {};
    FaultyFileSystem counting;
    MessageCapture quiet;
    PackageInstaller(InstallLocations::of(installFolder, tempFolder), &counting)
            .install(tempFolder + QStringLiteral("/Tolva.zip"));
    QStringList steps;
    for (const QString &step : counting.steps())
        steps += step.section(QLatin1Char(' '), 0, 0);
    return steps;
}

} // namespace

void tst_UpdateFlow::interruptedInstallationRecoveredAtStart_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<bool>("newInstalled"); // by the recovery
    const QStringList steps = stepsOfAnInstallation();
    const int firstRename = steps.indexOf(QStringLiteral("rename"));
    const int lastRename = steps.lastIndexOf(QStringLiteral("rename"));
    QVERIFY(firstRename > 0 && lastRename > firstRename + 1);
    // Died while moving aside, while placing, and once every file was placed.
    const QList<QPair<const char *, int>> deaths = {
        { "moving aside", steps.indexOf(QStringLiteral("moveAcross")) + 2 },
        { "placing", firstRename + 2 },
        { "placed", lastRename + 2 },
    };
    for (const auto &death : deaths) {
        const bool placed = qstrcmp(death.first, "placed") == 0;
        QTest::addRow("%s, server up", death.first) << death.second << true << placed;
        QTest::addRow("%s, server down", death.first) << death.second << false << placed;
    }
}

// A run died in the middle of its swap. The next start makes the installation complete
// before anything else; whether the download then works or not.
void tst_UpdateFlow::interruptedInstallationRecoveredAtStart()
{
    QFETCH(int, step);
    QFETCH(bool, serverUp);
    QFETCH(bool, newInstalled);
    const FileTree &previous = previousInstallation;
    server->setResponse("/Tolva.zip", serverUp ? MiniHttpServer::ok(packageBytes(package))
                                               : MiniHttpServer::status(404, "gone"));
    makeFlow("/Tolva.zip");
    QVERIFY(writeTree(settings.installFolder, previous));
    QVERIFY(writePackage(settings.tempFolder + QStringLiteral("/Tolva.zip"), package));
    {
        FaultyFileSystem dying;
        dying.setFault(FaultyFileSystem::Fault::DieFrom, step);
        PackageInstaller crashed(InstallLocations::of(settings.installFolder, settings.tempFolder), &dying);
        crashed.install(settings.tempFolder + QStringLiteral("/Tolva.zip"));
        // The run died where the row says, and not before.
        QVERIFY2(dying.steps().value(step - 1).endsWith(QLatin1String(" FAILED")), qPrintable(dying.steps().join('\n')));
        QVERIFY(!dying.steps().value(step - 2).endsWith(QLatin1String(" FAILED")));
    }
    QVERIFY(QFileInfo::exists(settings.installFolder + QStringLiteral(".update/journal")));

    flow->start();
    const FileTree afterRecovery = installedTree(settings.installFolder);
    QCOMPARE(afterRecovery, newInstalled ? package : previous);
    QVERIFY(!QFileInfo::exists(settings.installFolder + QStringLiteral(".update")));
    if (serverUp) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
        QCOMPARE(installedTree(settings.installFolder), package);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
        QCOMPARE(installedTree(settings.installFolder), afterRecovery);
    }
}

// An interrupted installation that the start can neither finish nor undo: nothing is
// downloaded over it; Retry tries again, and once the cause is gone the update runs.
void tst_UpdateFlow::unrecoverableInstallationWaitsForRetry()
{
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(package)));
    makeFlow("/Tolva.zip");
    QVERIFY(writeTree(settings.installFolder, previousInstallation));
    // As the updater names it: with '/' on Windows too.
    const QString work = QDir::fromNativeSeparators(settings.installFolder) + QStringLiteral(".update");
    QVERIFY(writeFile(work + QStringLiteral("/journal"), "tolva-install-journal 1\ninstall"));

    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 1)
            flow->start();
        else
            flow->retry();
        QCOMPARE(flow->state(), UpdateFlow::State::InstallFailed);
        QCOMPARE(flow->installFailed.count(), attempt);
        const auto failure = flow->installFailed.last().first().value<UpdateFailure>();
        QCOMPARE(failure.reason, UpdateFailure::Reason::InstallationIncomplete);
        QCOMPARE(flow->outcome(), RunOutcome::InstallationIncomplete);
        QCOMPARE(failure.path, settings.installFolder);
        QCOMPARE(failure.detail, QStringLiteral("damaged journal ") + work + QStringLiteral("/journal"));
        QCOMPARE(log->debugLines().last(), QStringLiteral("Recovery failed: damaged journal ") + work
                         + QStringLiteral("/journal"));
    }
    QTest::qWait(100); // nothing follows on its own
    QCOMPARE(server->requestedPaths(), QStringList());
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);
    QCOMPARE(QDir(settings.desktopFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), QStringList());

    QVERIFY(QDir(work).removeRecursively());
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(installedTree(settings.installFolder), package);
    QCOMPARE(flow->installFailed.count(), 2);
}

namespace {

// Two versions of a package made by zip, with the programs of the shortcuts and some data
// worth not downloading again; the second changes one small file.
PackageFiles packageFiles(const QByteArray &readme)
{
    PackageFiles files;
    for (auto it = package.cbegin(); it != package.cend(); ++it)
        files.append({ it.key(), it.value(), {} });
    files.append({ QStringLiteral("data/maps/first.map"), PackageFixture::randomBytes(1000000, 1), {} });
    files.append({ QStringLiteral("data/maps/second.map"), PackageFixture::text(600000, 2), {} });
    return PackageFixture::withReplaced(files, QStringLiteral("data/readme.txt"), readme);
}

FileTree treeOf(const PackageFiles &files)
{
    FileTree tree;
    for (const PackageFile &file : files)
        tree.insert(file.name, file.content);
    return tree;
}

enum class IncrementalCase { Updated, NoRangeSupport, ReplacedMeanwhile, BrokenConnection, HalfDoneDownload, DamagedPrevious };

} // namespace

Q_DECLARE_METATYPE(IncrementalCase)

void tst_UpdateFlow::updatesFromThePreviousPackage_data()
{
    QTest::addColumn<IncrementalCase>("kind");

    QTest::newRow("only what changed is fetched") << IncrementalCase::Updated;
    QTest::newRow("server without Range: the whole package") << IncrementalCase::NoRangeSupport;
    QTest::newRow("package replaced meanwhile: the whole package, staged") << IncrementalCase::ReplacedMeanwhile;
    QTest::newRow("broken connection: the next try downloads the whole package")
            << IncrementalCase::BrokenConnection;
    QTest::newRow("a whole download left half done is resumed instead") << IncrementalCase::HalfDoneDownload;
    QTest::newRow("previous package damaged on disk: the whole package") << IncrementalCase::DamagedPrevious;
}

// With the previous package in the temporary folder the update goes the same way to the same
// end as one that downloads everything: the same files installed, moved aside and left behind,
// the same debug lines.
void tst_UpdateFlow::updatesFromThePreviousPackage()
{
    QFETCH(IncrementalCase, kind);

    const PackageFiles next = packageFiles("version 2");
    QByteArray previousBytes = PackageFixture::makePackage(packageFiles("version 1"));
    const QByteArray nextBytes = PackageFixture::makePackage(next);
    QVERIFY(!previousBytes.isEmpty() && !nextBytes.isEmpty());
    if (kind == IncrementalCase::DamagedPrevious) {
        // One flipped bit in the stored data of an entry both versions share: its headers
        // still match, so only the check of what is copied can see it.
        const int at = previousBytes.indexOf(PackageFixture::randomBytes(1000000, 1).mid(500000, 64));
        QVERIFY(at > 0);
        previousBytes[at] = char(previousBytes.at(at) ^ 0x10);
    }

    RangeFileServer files;
    QVERIFY(files.isListening());
    files.setFile(QStringLiteral("/Tolva.zip"), nextBytes);
    files.setRangeSupport(kind != IncrementalCase::NoRangeSupport);
    if (kind == IncrementalCase::ReplacedMeanwhile) {
        // The end of a package published a moment before the next; the ranges that follow
        // carry its validator, and If-Range brings the next package whole.
        // The chunk index is asked for at the same moment: only the ranges are counted.
        files.setFile(QStringLiteral("/Tolva.zip"), PackageFixture::makePackage(packageFiles("version 1.5")));
        files.setBesideRequestsUnnumbered(true);
        files.replaceFileAfter(0, QStringLiteral("/Tolva.zip"), nextBytes);
    }
    if (kind == IncrementalCase::BrokenConnection) {
        // The read of the package's end breaks well into its body, so that no request is sent
        // again. It goes out beside the requests for the chunk index and the delta description
        // (404s here, which the fault leaves as they are), in any order.
        for (int request = 1; request <= 3; ++request)
            files.setFault(request, { 0, 64 * 1024, -1 });
    }
    makeFlow("/Tolva.zip", { 10, 10 });
    settings.packageUrl = files.url(QStringLiteral("/Tolva.zip")).toString();
    flow = std::make_unique<FlowUnderTest>(settings);
    QSignalSpy incrementalProgress(flow->incrementalWorker(), &IncrementalDownload::signalProgress);
    QVERIFY(writeTree(settings.installFolder, { { "old.txt", "old" } }));
    const QString packagePath = settings.tempFolder + QStringLiteral("/Tolva.zip");
    QVERIFY(writeFile(packagePath, previousBytes));
    const qint64 halfDone = 100000;
    if (kind == IncrementalCase::HalfDoneDownload) {
        // A download of an earlier run that stopped part of the way, with the record it left.
        files.setFault(1, { 0, -1, halfDone, false });
        Download earlier(settings.packageUrl, settings.tempFolder);
        earlier.setStallTimeout(300);
        QSignalSpy broken(&earlier, &Download::signalFailed);
        earlier.start();
        QVERIFY(broken.wait(15000));
        QVERIFY(earlier.wait(5000));
        QCOMPARE(QFileInfo(packagePath + QStringLiteral(".part")).size(), halfDone);
        QVERIFY(QFileInfo::exists(packagePath + QStringLiteral(".resume")));
        log->clear(); // the earlier run's lines
    }
    const int requestsBefore = files.requests().size();
    const qint64 fileBytesBefore = files.fileBytesSent();

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 20000);
    QCOMPARE(installedTree(settings.installFolder), treeOf(next));
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), (FileTree{ { "old.txt", "old" } }));
    QFile left(packagePath);
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), nextBytes);
    QVERIFY(!QFileInfo::exists(packagePath + QStringLiteral(".part")));
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "Zip ret:  0" }));

    // The package's chunk index is asked for beside the ranges, and beside a whole download
    // that follows unless the server has answered that it has none; the delta description
    // beside the ranges. This server has neither.
    QList<RangeFileServer::Request> requests;
    int indexRequests = 0;
    int descriptionRequests = 0;
    for (const RangeFileServer::Request &request : files.requests().mid(requestsBefore)) {
        if (request.path == QStringLiteral("/Tolva.zip.index"))
            ++indexRequests;
        else if (request.path == QStringLiteral("/Tolva.zip.deltas"))
            ++descriptionRequests;
        else
            requests.append(request);
    }
    const bool endedEarly = kind == IncrementalCase::NoRangeSupport || kind == IncrementalCase::BrokenConnection;
    QVERIFY2(indexRequests >= 1 && indexRequests <= (endedEarly ? 2 : 1), qPrintable(QString::number(indexRequests)));
    QVERIFY(descriptionRequests <= 1);
    // The last request but the read of the package's end, which the whole download makes beside
    // itself, at a moment of its own.
    const auto lastButSuffix = [&requests] {
        for (auto it = requests.crbegin(); it != requests.crend(); ++it) {
            if (!it->range.startsWith("bytes=-"))
                return *it;
        }
        return RangeFileServer::Request();
    };
    switch (kind) {
    case IncrementalCase::Updated:
        QVERIFY2(files.fileBytesSent() < nextBytes.size() / 4, qPrintable(QString::number(files.fileBytesSent())));
        QVERIFY(!incrementalProgress.isEmpty());
        // Progress counts the bytes asked for; the server also sent the few gaps merged with them.
        QCOMPARE(incrementalProgress.last().at(0).toLongLong(), flow->incrementalWorker()->bytesFetched());
        QVERIFY(files.fileBytesSent() >= flow->incrementalWorker()->bytesFetched());
        QVERIFY(files.fileBytesSent() <= flow->incrementalWorker()->bytesTransferred());
        QCOMPARE(flow->pending.count(), 0);
        break;
    case IncrementalCase::NoRangeSupport:
        // One try at the end of the package, answered with all of it and cut short; then the
        // whole download, at once, and no other range request: the staging's read of the end
        // would get the whole package once more.
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests[0].range.startsWith("bytes=-"));
        QCOMPARE(requests[1].range, QByteArray());
        QCOMPARE(flow->pending.count(), 0);
        break;
    case IncrementalCase::ReplacedMeanwhile:
        // A whole file for a range under If-Range tells of a changed file, not of a server
        // without ranges: the staging reads the new package's end beside its download.
        QVERIFY2(requests.size() == 4, qPrintable(describe(requests)));
        QVERIFY(!requests[1].range.startsWith("bytes=-") && !requests[1].range.isEmpty());
        QCOMPARE(requests[1].status, 200);
        QCOMPARE(std::count_if(requests.begin(), requests.end(),
                               [](const RangeFileServer::Request &r) { return r.range.startsWith("bytes=-") && r.status == 206; }), 2);
        QCOMPARE(std::count_if(requests.begin(), requests.end(),
                               [](const RangeFileServer::Request &r) { return r.range.isEmpty() && r.status == 200; }), 1);
        QCOMPARE(flow->pending.count(), 0);
        break;
    case IncrementalCase::BrokenConnection:
        QVERIFY2(flow->pending.count() == 1, qPrintable(flow->incrementalWorker()->fallBackReason()));
        QVERIFY(lastButSuffix().path == QStringLiteral("/Tolva.zip") && lastButSuffix().range.isEmpty());
        break;
    case IncrementalCase::HalfDoneDownload: {
        // The download resumed, and beside it the package's end, for the staging.
        QCOMPARE(requests.size(), 2);
        const auto resumed = std::find_if(requests.begin(), requests.end(), [](const RangeFileServer::Request &r) {
            return !r.range.startsWith("bytes=-");
        });
        QVERIFY(resumed != requests.end());
        QCOMPARE(resumed->range, "bytes=" + QByteArray::number(halfDone) + '-');
        QCOMPARE(resumed->status, 206);
        const qint64 tailBytes = requests[resumed == requests.begin() ? 1 : 0].fileBytes;
        QCOMPARE(files.fileBytesSent() - fileBytesBefore - tailBytes, nextBytes.size() - halfDone);
        QVERIFY(incrementalProgress.isEmpty());
        break;
    }
    case IncrementalCase::DamagedPrevious:
        QVERIFY2(flow->incrementalWorker()->fallBackReason().contains(QLatin1String("copied entries fail their check")),
                 qPrintable(flow->incrementalWorker()->fallBackReason()));
        QVERIFY(lastButSuffix().path == QStringLiteral("/Tolva.zip") && lastButSuffix().range.isEmpty());
        QCOMPARE(flow->pending.count(), 0);
        break;
    }
}

// The proxy of the environment, with a user and a password in it, carries the whole update:
// the network layer answers its challenge with them.
void tst_UpdateFlow::updateThroughAProxyWithAPassword()
{
#ifdef Q_OS_WIN
    QSKIP("Windows takes the proxy from the Internet Settings, not from http_proxy: the Windows check runs a whole update through them");
#endif
    ForwardProxy proxy("tolva", "s3cret:x", server->serverPort());
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    const ProxyEnvironment throughProxy(proxy.proxyUrl());

    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(package)));
    makeFlow("/Tolva.zip");
    // A name no resolver knows: only the proxy can reach it.
    settings.packageUrl = QStringLiteral("http://updates.tolva.test:%1/Tolva.zip").arg(server->serverPort());
    flow = std::make_unique<FlowUnderTest>(settings);
    QVERIFY(writeTree(settings.installFolder, { { "old.txt", "old" } }));
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);

    QCOMPARE(installedTree(settings.installFolder), package);
    // The package's end, the package, and beside them its chunk index (which this server does
    // not have), in any order.
    QStringList forwarded = proxy.forwardedUrls();
    forwarded.sort();
    QCOMPARE(forwarded, (QStringList{ settings.packageUrl, settings.packageUrl, settings.packageUrl + ".index" }));
    // At most one challenge for each network access manager: the staging's read of the
    // package's end and the fetch of the index have one of their own.
    QVERIFY(proxy.challengeCount() <= 3);
    QCOMPARE(server->requestedPaths(), QStringList{ "/Tolva.zip" });
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "Zip ret:  0" }));
}

void tst_UpdateFlow::supportLogTellsWhatHappened_data()
{
    QTest::addColumn<bool>("writable");
    QTest::newRow("written") << true;
    QTest::newRow("a folder in the log's way") << false;
}

// A failed download, with the fall-back of the update from the previous package before it,
// then the user's retry and a successful update: the log holds what support asks for, and
// the debug output is what it is without a log. A log that cannot be written changes nothing.
void tst_UpdateFlow::supportLogTellsWhatHappened()
{
    QFETCH(bool, writable);

    server->setResponse("/Tolva.zip", MiniHttpServer::status(404));
    makeFlow("/Tolva.zip");
    QVERIFY(writeFile(settings.tempFolder + QStringLiteral("/Tolva.zip"), "not a package"));
    QVERIFY(writeTree(settings.installFolder, { { "old.txt", "old" } }));
    const QString logPath = settings.tempFolder + QLatin1Char('/') + SupportLog::fileName();
    if (!writable)
        QVERIFY(QDir().mkpath(logPath));
    auto supportLog = std::make_unique<SupportLog>(settings.tempFolder);
    QCOMPARE(supportLog->isWriting(), writable);

    flow->start();
    QTRY_COMPARE(flow->failed.count(), 1);
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(packageBytes(package)));
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    supportLog.reset();

    QCOMPARE(installedTree(settings.installFolder), package);
    const QStringList debugLines = log->debugLines();
    QCOMPARE(debugLines.size(), 6);
    QVERIFY2(debugLines.at(1).startsWith(QStringLiteral("Download failed: ")), qPrintable(debugLines.at(1)));
    QCOMPARE(debugLines.mid(2), (QStringList{ "Finished", "Download finished.", "true", "Zip ret:  0" }));
    if (!writable) {
        QVERIFY(QFileInfo(logPath).isDir());
        return;
    }

    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QRegularExpression timed(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
    QStringList texts;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = timed.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        texts += match.captured(1);
    }
    const QString all = texts.join(QLatin1Char('\n'));
    // Every debug line, in order, among the log's own, but for the one per file moved aside:
    // one line says how many moved.
    int from = 0;
    for (const QString &debugLine : debugLines) {
        if (debugLine == QLatin1String("true") || debugLine == QLatin1String("false")) {
            QVERIFY2(!texts.contains(debugLine), qPrintable(all));
            continue;
        }
        from = texts.indexOf(debugLine, from);
        QVERIFY2(from >= 0, qPrintable(debugLine + QStringLiteral(" missing in:\n") + all));
    }
    // What support looks for, in the order it happened.
    const QStringList expected = {
        "the update from the previous package falls back to the whole download: ",
        " answered 404 ",
        "download failed: HttpStatus ",
        "the user retries the download",
        " answered 200 with ",
        "installing ",
        "swap: 1 files aside, ",
        "files moved aside: 1",
        "installation ended: Installed",
    };
    from = 0;
    for (const QString &part : expected) {
        while (from < texts.size() && !texts.at(from).contains(part))
            ++from;
        QVERIFY2(from < texts.size(), qPrintable(part + QStringLiteral(" missing in:\n") + all.right(600)));
    }
}

void tst_UpdateFlow::supportLogTellsWhatEachAnswerBrought_data()
{
    using Fault = MiniHttpServer::Fault;
    QTest::addColumn<MiniHttpServer::Response>("response");
    QTest::addColumn<QStringList>("expected"); // patterns of lines, in order

    const QByteArray body = packageBytes(package);
    const QString size = QString::number(body.size());
    const QString cutAt = QString::number(body.size() / 2);

    MiniHttpServer::Response cut = MiniHttpServer::resumable(body);
    cut.faults = { Fault::drop(body.size() / 2) };
    QTest::newRow("a download cut in the middle")
            << cut
            << QStringList{ "^GET \\S+ whole file answered 200 with " + size + " bytes$",
                            "^GET \\S+ ended with " + cutAt + " bytes received - .+",
                            "^GET \\S+ bytes=" + cutAt + "- answered 206 with \\d+ bytes, bytes " + cutAt + "-",
                            "^GET \\S+ ended with \\d+ bytes received$" };
    MiniHttpServer::Response noRanges = cut;
    noRanges.acceptRanges = false;
    QTest::newRow("the rest asked for, the whole file sent")
            << noRanges
            << QStringList{ "^GET \\S+ ended with " + cutAt + " bytes received - ",
                            "^GET \\S+ bytes=" + cutAt + "- answered 200 with " + size + " bytes$",
                            "^the server sent the whole file instead of the rest from byte " + cutAt,
                            "^GET \\S+ ended with " + size + " bytes received$" };
    QTest::newRow("an answer without a declared size")
            << MiniHttpServer::ok(body, MiniHttpServer::Framing::Chunked)
            << QStringList{ "^GET \\S+ whole file answered 200 with unknown bytes$",
                            "^GET \\S+ ended with " + size + " bytes received$" };
}

// What support needs to read a run back: every answer with the bytes that really came (an
// announced size alone makes a cut download read as two whole ones), and each answer that
// made the update change its way.
void tst_UpdateFlow::supportLogTellsWhatEachAnswerBrought()
{
    QFETCH(MiniHttpServer::Response, response);
    QFETCH(QStringList, expected);

    server->setResponse("/Tolva.zip", response);
    makeFlow("/Tolva.zip", { 10 });
    auto supportLog = std::make_unique<SupportLog>(settings.tempFolder);
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    supportLog.reset();
    QCOMPARE(installedTree(settings.installFolder), package);

    const QRegularExpression timed(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
    QStringList texts;
    for (const QString &line : QString::fromUtf8(readFile(settings.tempFolder + QLatin1Char('/') + SupportLog::fileName()))
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        texts += timed.match(line).captured(1);
    int from = 0;
    for (const QString &pattern : expected) {
        const QRegularExpression wanted(pattern);
        while (from < texts.size() && !wanted.match(texts.at(from)).hasMatch())
            ++from;
        QVERIFY2(from < texts.size(), qPrintable(pattern + QStringLiteral(" missing in:\n") + texts.join('\n')));
    }
}

QTEST_GUILESS_MAIN(tst_UpdateFlow)
#include "tst_updateflow.moc"
