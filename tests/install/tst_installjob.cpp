#include "install/installjob.h"

#include "faultyfilesystem.h"
#include "installfixture.h"
#include "messagecapture.h"
#include "rawzipwriter.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {

constexpr int PieceCount = 8;
constexpr int PieceSize = 3 * 1024 * 1024;

// About 24 MB stored, so that the unpacking takes long enough to be watched and cut short.
bool writeLargePackage(const QString &path, qint64 *totalBytes)
{
    RawZipWriter writer;
    *totalBytes = 0;
    for (const char *program : { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" }) {
        writer.add(RawZipEntry::file(program, program));
        *totalBytes += qstrlen(program);
    }
    for (int piece = 0; piece < PieceCount; ++piece) {
        writer.add(RawZipEntry::file("data/piece" + QByteArray::number(piece), randomBytes(PieceSize, piece)));
        *totalBytes += PieceSize;
    }
    return writer.writeTo(path);
}

using Report = QPair<qlonglong, qlonglong>;

} // namespace

class tst_InstallJob : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reportsProgressAndFinishes();
    void cancelWhileUnpacking();
    void cancelRefusedOnceTheSwapBegan();
    void destroyedWhileUnpacking();
    void heldFileIsReportedWhileWaited();

private:
    InstallLocations locations() const
    {
        return InstallLocations::of(sandbox->filePath(QStringLiteral("Tolva")), sandbox->filePath(QStringLiteral("tmp")));
    }
    QString packagePath() const { return sandbox->filePath(QStringLiteral("tmp/Tolva.zip")); }

    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MessageCapture> log;
    qint64 totalBytes = 0;
    const FileTree previous = { { QStringLiteral("TolvaServer1.exe"), "old" }, { QStringLiteral("data/old"), "old data" } };
};

void tst_InstallJob::init()
{
    qRegisterMetaType<InstallResult>();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("tmp"))));
    QVERIFY(writeLargePackage(packagePath(), &totalBytes));
    QVERIFY(writeTree(locations().installFolder, previous));
    log = std::make_unique<MessageCapture>();
}

void tst_InstallJob::cleanup()
{
    log.reset();
    sandbox.reset();
}

// The thread that owns the job keeps running its events while the package unpacks; the
// reports arrive there, in order, from zero to the total, and before the end.
void tst_InstallJob::reportsProgressAndFinishes()
{
    InstallJob job(locations(), packagePath());
    QList<Report> reports;
    int ticksWhileRunning = 0;
    bool finished = false;
    connect(&job, &InstallJob::progress, this, [&](qlonglong unpacked, qlonglong total) {
        QVERIFY(!finished);
        reports.append({ unpacked, total });
    });
    QSignalSpy finishedSpy(&job, &InstallJob::finished);
    connect(&job, &InstallJob::finished, this, [&] { finished = true; });
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (job.isRunning())
            ++ticksWhileRunning;
    });
    ticker.start(5);

    job.start();
    QVERIFY(finishedSpy.wait(60000));
    QTest::qWait(20);

    QCOMPARE(finishedSpy.count(), 1);
    const InstallResult result = finishedSpy.first().first().value<InstallResult>();
    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QVERIFY(ticksWhileRunning > 0);
    QVERIFY(reports.size() >= 2);
    QCOMPARE(reports.first(), Report(0, totalBytes));
    QCOMPARE(reports.last(), Report(totalBytes, totalBytes));
    for (int i = 1; i < reports.size(); ++i)
        QVERIFY(reports[i].first >= reports[i - 1].first && reports[i].second == totalBytes);
    QCOMPARE(installedTree(locations().installFolder).value(QStringLiteral("data/piece7")), randomBytes(PieceSize, 7));
    QCOMPARE(log->debugLines(), (QStringList{ "true", "true" }));
}

// The unpacking is held at its first piece while the window's thread cancels.
void tst_InstallJob::cancelWhileUnpacking()
{
    const QStringList before = snapshot(sandbox->path());
    QSemaphore unpacking;
    QSemaphore goOn;
    bool held = false; // touched by the installing thread only
    FaultyFileSystem fileSystem;
    fileSystem.beforeStep = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("unpacked") && !held) {
            held = true;
            unpacking.release();
            goOn.acquire();
        }
    };
    InstallJob job(locations(), packagePath(), &fileSystem);
    QSignalSpy finishedSpy(&job, &InstallJob::finished);

    job.start();
    QVERIFY(unpacking.tryAcquire(1, 60000));
    QVERIFY(!job.isSwapping());
    QVERIFY(job.cancel());
    goOn.release();
    QVERIFY(finishedSpy.wait(60000));

    QCOMPARE(finishedSpy.first().first().value<InstallResult>().outcome(), InstallResult::Outcome::Cancelled);
    QVERIFY(!job.isRunning());
    QCOMPARE(snapshot(sandbox->path()), before);
    QVERIFY(log->debugLines().isEmpty());
}

// A close during the swap waits for it: the swap is held at its first move while the
// window's thread asks to cancel.
void tst_InstallJob::cancelRefusedOnceTheSwapBegan()
{
    QSemaphore swapReached;
    QSemaphore goOn;
    bool held = false; // touched by the installing thread only
    FaultyFileSystem fileSystem;
    fileSystem.beforeStep = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("moveAcross") && !held) {
            held = true;
            swapReached.release();
            goOn.acquire();
        }
    };
    InstallJob job(locations(), packagePath(), &fileSystem);
    QSignalSpy finishedSpy(&job, &InstallJob::finished);

    job.start();
    QVERIFY(swapReached.tryAcquire(1, 60000));
    QVERIFY(job.isSwapping());
    QVERIFY(!job.cancel());
    goOn.release();
    QVERIFY(finishedSpy.wait(60000));

    QVERIFY(finishedSpy.first().first().value<InstallResult>().succeeded());
    QCOMPARE(installedTree(locations().installFolder).size(), 4 + PieceCount);
}

// Whoever owns the job goes away: the unpacking stops and leaves nothing behind.
void tst_InstallJob::destroyedWhileUnpacking()
{
    const QStringList before = snapshot(sandbox->path());
    QSemaphore unpacking;
    bool held = false; // touched by the installing thread only
    bool stoppedWhileHeld = false;
    FaultyFileSystem fileSystem;
    // The first piece asks the installer again and again whether to go on, until it says stop:
    // the destructor's cancel is seen at that very piece, however slow the machine. Without a
    // cancel the unpacking goes on after a minute, and the swap changes the installation.
    fileSystem.whileUnpacking = [&](const InstallFileSystem::UnpackProgress &goOn, qint64 written) {
        if (held)
            return goOn(written);
        held = true;
        unpacking.release();
        QDeadlineTimer deadline(60000);
        while (goOn(written)) {
            if (deadline.hasExpired())
                return true;
            QThread::msleep(1);
        }
        stoppedWhileHeld = true;
        return false;
    };
    auto job = std::make_unique<InstallJob>(locations(), packagePath(), &fileSystem);
    job->start();
    QVERIFY(unpacking.tryAcquire(1, 60000));
    job.reset();

    QVERIFY(stoppedWhileHeld);
    QCOMPARE(snapshot(sandbox->path()), before);
    QVERIFY(log->debugLines().isEmpty());
}

// The swap's wait for a held file reaches the job's thread as its name, and its end as an
// empty one, before the installation's end; the file is held twice, then let go.
void tst_InstallJob::heldFileIsReportedWhileWaited()
{
    const QString held = locations().installFolder + QStringLiteral("/TolvaServer1.exe -> ");
    FaultyFileSystem fileSystem;
    int refusals = 0; // touched by the installing thread only
    fileSystem.heldWhen = [&](const QString &, const QString &path) {
        return path.startsWith(held) && ++refusals <= 2;
    };
    InstallJob job(locations(), packagePath(), &fileSystem);
    QStringList reports;
    bool finished = false;
    connect(&job, &InstallJob::fileHeld, this, [&](const QString &fileName) {
        QVERIFY(!finished);
        reports += fileName;
    });
    QSignalSpy finishedSpy(&job, &InstallJob::finished);
    connect(&job, &InstallJob::finished, this, [&] { finished = true; });

    job.start();
    QVERIFY(finishedSpy.wait(60000));

    const InstallResult result = finishedSpy.first().first().value<InstallResult>();
    QVERIFY2(result.succeeded(), qPrintable(result.detail()));
    QCOMPARE(reports, (QStringList{ QStringLiteral("TolvaServer1.exe"), QString() }));
    QCOMPARE(log->debugLines(), (QStringList{ "true", "true" }));
}

QTEST_GUILESS_MAIN(tst_InstallJob)
#include "tst_installjob.moc"
