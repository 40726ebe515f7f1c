#include "updateflow.h"

#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "download/incremental/packagetailfetch.h"
#include "download/incremental/wholedownloadindex.h"
#include "download/partfile.h"
#include "install/growingpackage.h"
#include "install/installjob.h"
#include "install/installresult.h"
#include "install/installsequence.h"
#include "install/packageinstaller.h"
#include "keylistfetch.h"
#include "log/logging.h"
#include "packagesignature.h"
#include "verify/packagehasher.h"
#include "verify/verificationresult.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace {

// A package the check refused, not one that could not be fetched: its signature, or the time
// and version of the installed package it must not be older than.
bool isRefusal(const UpdateFailure &failure)
{
    switch (failure.reason) {
    case UpdateFailure::Reason::SignatureMissing:
    case UpdateFailure::Reason::SignatureInvalid:
    case UpdateFailure::Reason::SignatureExpired:
    case UpdateFailure::Reason::WrongProduct:
    case UpdateFailure::Reason::TimestampUnreadable:
    case UpdateFailure::Reason::OlderThanInstalled:
    case UpdateFailure::Reason::OlderThanUpdater:
    case UpdateFailure::Reason::VersionUnreadable:
    case UpdateFailure::Reason::VersionMissing:
        return true;
    default:
        return false;
    }
}

RunOutcome outcomeOfInstallation(const InstallResult &result)
{
    if (result.succeeded())
        return RunOutcome::Updated;
    if (result.needsRecovery())
        return RunOutcome::InstallationIncomplete;
    switch (result.outcome()) {
    case InstallResult::Outcome::Cancelled:
        return RunOutcome::Closed;
    case InstallResult::Outcome::PackageRefused:
        return RunOutcome::PackageRefused;
    default:
        return RunOutcome::InstallFailed;
    }
}

// Gives the worker's thread time to end and the file system time to settle before the
// package is opened.
constexpr int InstallDelayMs = 500;

// A download that starts over from its first byte (the file changed on the server) starts the
// staging over; a server whose file keeps changing gets its package installed after the download.
constexpr int MaximumStagingStarts = 3;

// The worker's files are resumed at the next start, so a close need not wait for a transfer;
// but the application must not be torn down under a network access manager that is still
// being built on the worker's thread, which crashes. A quit asked for before the attempt's
// event loop runs makes that loop return at once, so the wait is short.
void stopWorker(QThread *download)
{
    if (download && download->isRunning()) {
        download->quit();
        download->wait();
    }
}

// The chunk index is proven like the package: by the vendor's key, or by a release key of the
// key list a root key proves.
IndexSigners indexSignersOf(const UpdateSettings &settings)
{
    IndexSigners signers;
    if (settings.rootKeys.isEmpty()) {
        signers.publicKey = settings.publicKey.toLatin1();
        return signers;
    }
    for (const QString &key : settings.rootKeys)
        signers.rootKeys += key.toLatin1();
    signers.installFolder = settings.installFolder;
    signers.minimumKeysVersion = settings.minimumKeysVersion;
    return signers;
}

} // namespace

UpdateFlow::UpdateFlow(const UpdateSettings &settings, QObject *parent)
    : QObject(parent)
    , updateSettings(settings)
    , tlsTrust(TlsTrust::fromPem(settings.caCertificates))
    , indexSigners(indexSignersOf(settings))
    , schedule(settings.retryDelaysMs)
{
    qRegisterMetaType<DownloadError>();
    qRegisterMetaType<InstallResult>();
    qRegisterMetaType<UpdateFailure>();

    worker = newWorker(updateSettings.packageUrl);
    connect(worker, &Download::signalProgress, this,
            [this](qlonglong bytesRead, qlonglong totalBytes, double progress) {
                emit downloadProgress(bytesRead, totalBytes, progress, Transfer::WholePackage);
            });
    connect(worker, &Download::signalFinished, this, [this] {
        if (!signatureWorker) // else the package is held until its signature proves it
            downloadInPlace(QByteArray());
        scheduleInstall(worker->bodyEnded());
    });
    connect(worker, &Download::signalFailed, this, &UpdateFlow::attemptFailed);
    // On the worker's thread, so that a staging reads no byte of a body that starts over.
    connect(worker, &Download::signalWritten, worker, [this](qlonglong bytes) { feed.written(bytes); },
            Qt::DirectConnection);
    connect(worker, &Download::signalRestarted, worker, [this] { feed.restarted(); }, Qt::DirectConnection);

    if (updateSettings.verifiesPackages()) {
        worker->setHoldCompletedBody(true);
        signatureWorker = newWorker(PackageSignature::signatureUrl(updateSettings), SmallFile);
        signatureWorker->setQuiet(true);
        signatureWorker->setMaximumSize(PackageSignature::maximumSize());
        connect(signatureWorker, &Download::signalFinished, this, &UpdateFlow::signatureFetched);
        connect(signatureWorker, &Download::signalFailed, this, &UpdateFlow::signatureAttemptFailed);
    }
    if (!updateSettings.rootKeys.isEmpty()) {
        keyList = new KeyListFetch(newWorker(KeyListFetch::keyListUrl(updateSettings), SmallFile),
                                   newWorker(KeyListFetch::signatureUrl(updateSettings), SmallFile), this);
        connect(keyList, &KeyListFetch::fetched, this, &UpdateFlow::keyListFetched);
        connect(keyList, &KeyListFetch::failed, this, &UpdateFlow::keyListAttemptFailed);
    }
    incremental = new IncrementalDownload(updateSettings.packageUrl,
                                          QDir::toNativeSeparators(updateSettings.tempFolder), this);
    incremental->setStallTimeout(updateSettings.stallTimeoutMs);
    incremental->setRateFloor(updateSettings.minimumBytesPerSecond, updateSettings.rateWindowMs);
    incremental->setSmallFileDeadline(updateSettings.smallFileDeadlineMs);
    incremental->setTlsTrust(tlsTrust);
    // With a key, the assembled package is proven by its signature like a downloaded one.
    incremental->setHoldCompletedBody(updateSettings.verifiesPackages());
    incremental->setIndexSigners(indexSigners);
    connect(incremental, &IncrementalDownload::signalProgress, this,
            [this](qlonglong bytesRead, qlonglong totalBytes, double progress) {
                emit downloadProgress(bytesRead, totalBytes, progress, Transfer::ChangesOnly);
            });
    connect(incremental, &IncrementalDownload::signalFinished, this, &UpdateFlow::incrementalFinished);
    // A broken connection is waited out like any other; the next try downloads the whole
    // package, resuming, so that incremental never makes an update fail.
    connect(incremental, &IncrementalDownload::signalFailed, this, &UpdateFlow::attemptFailed);
    connect(incremental, &IncrementalDownload::signalFallBack, this, &UpdateFlow::incrementalFellBack);

    retryTimer.setSingleShot(true);
    retryTimer.setTimerType(Qt::PreciseTimer);
    connect(&retryTimer, &QTimer::timeout, this, &UpdateFlow::startAttempt);
    countdownTimer.setInterval(1000);
    connect(&countdownTimer, &QTimer::timeout, this, &UpdateFlow::announceRetry);
}

// An installation still running is waited for (by the job): a swap is never left half done.
UpdateFlow::~UpdateFlow()
{
    if (stagingJob)
        stagingJob->cancel();
    stopBesideDownload();
    stopWorker(worker);
    stopWorker(signatureWorker);
    stopWorker(incremental);
    if (keyList)
        keyList->stop();
}

// On a thread of its own, as every network request of the update: the first request of a
// network access manager looks up the system's proxy, which on Windows may wait for an
// automatic proxy discovery, and the window's thread must not wait with it.
void UpdateFlow::startBesideDownload()
{
    if (!besideDownload.isRunning())
        besideDownload.start();
}

// The fetches go with their thread: deleted there, before the thread ends.
void UpdateFlow::stopBesideDownload()
{
    releaseTailFetch();
    if (WholeDownloadIndex *index = std::exchange(downloadIndex, nullptr))
        index->deleteLater();
    if (!besideDownload.isRunning())
        return;
    besideDownload.quit();
    besideDownload.wait();
}

// The package must keep a rate; a small file of bounded size must also end within its deadline.
// Deleted with the flow, which has stopped it by then.
Download *UpdateFlow::newWorker(const QString &url, FileSize size)
{
    auto *download = new Download(url, QDir::toNativeSeparators(updateSettings.tempFolder), this);
    TransferLimits limits;
    limits.stallTimeoutMs = updateSettings.stallTimeoutMs;
    limits.minimumBytesPerSecond = updateSettings.minimumBytesPerSecond;
    limits.rateWindowMs = updateSettings.rateWindowMs;
    if (size == SmallFile)
        limits.deadlineMs = updateSettings.smallFileDeadlineMs;
    download->setTransferLimits(limits);
    download->setTlsTrust(tlsTrust);
    return download;
}

void UpdateFlow::start()
{
    if (currentState != State::Idle)
        return;
    if (!recoverInstallation())
        return;
    schedule.startRound();
    startAttempt();
}

// Before anything else, so that the installation is complete whatever follows. One that
// cannot be made complete is not updated over: the failure is shown, and Retry tries again.
bool UpdateFlow::recoverInstallation()
{
    PackageInstaller installer(InstallLocations::of(updateSettings.installFolder, updateSettings.tempFolder));
    const InstallSwap::Recovery recovery = installer.recover();
    if (recovery != InstallSwap::Recovery::NothingFound)
        qCInfo(lcSupport) << "an interrupted installation was found:" << keyOf(recovery);
    recoveryPending = recovery == InstallSwap::Recovery::Failed;
    if (!recoveryPending)
        return true;
    qDebug().noquote() << "Recovery failed:" << installer.recoveryProblem();
    lastFailure = UpdateFailure::fromInstallation(
            InstallResult::recoveryFailed(updateSettings.installFolder, installer.recoveryProblem()));
    setState(State::InstallFailed);
    emit installFailed(lastFailure);
    return false;
}

void UpdateFlow::retry()
{
    if (currentState == State::InstallFailed && recoveryPending) {
        if (recoverInstallation()) {
            schedule.startRound();
            startAttempt();
        }
        return;
    }
    if (currentState == State::InstallFailed) {
        install();
        return;
    }
    if (currentState != State::DownloadFailed)
        return;
    qCInfo(lcSupport) << "the user retries the download";
    schedule.startRound();
    startAttempt();
}

void UpdateFlow::startAttempt()
{
    countdownTimer.stop();
    Download *next = packageHeld ? signatureWorker : worker;
    // The workers announce their end just before their threads end; never start one twice.
    next->wait();
    incremental->wait();
    setState(State::Downloading);
    if (packageHeld && keyList && !keyList->isComplete()) {
        keyList->start();
        return;
    }
    if (!packageHeld && shouldTryIncremental()) {
        qCInfo(lcSupport) << "updating from the previous package";
        incrementalTried = true;
        incremental->start();
        return;
    }
    if (next == worker) {
        fetchIndexBesideDownload();
        stageWhileDownloading();
    }
    next->start();
}

// Once a run, with its first whole download: a download resumed or started over keeps the
// fetch, which proves the index against the package that is in place in the end. A server that
// told the update from the previous package it has no index is not asked again.
void UpdateFlow::fetchIndexBesideDownload()
{
    if (downloadIndex || (incrementalTried && incremental->serverHasNoIndex()))
        return;
    startBesideDownload();
    downloadIndex = new WholeDownloadIndex(QUrl::fromUserInput(updateSettings.packageUrl), worker->downloadPath(),
                                           indexSigners);
    downloadIndex->setStallTimeout(updateSettings.stallTimeoutMs);
    downloadIndex->setTlsTrust(tlsTrust);
    downloadIndex->moveToThread(&besideDownload);
    connect(downloadIndex, &WholeDownloadIndex::ended, this, &UpdateFlow::downloadIndexEnded);
    QMetaObject::invokeMethod(downloadIndex, &WholeDownloadIndex::start, Qt::QueuedConnection);
}

// The package downloaded whole has taken the place of the previous one; packageHash is its
// BLAKE2b-512 where it was hashed while written.
void UpdateFlow::downloadInPlace(const QByteArray &packageHash)
{
    if (WholeDownloadIndex *index = downloadIndex)
        QMetaObject::invokeMethod(index, [index, packageHash] { index->packageInPlace(packageHash); },
                                  Qt::QueuedConnection);
}

// The package's directory first, by a request of its own while the download goes on; the
// staging starts once it is there. A server that does not serve it (no ranges, no ZIP
// archive, a directory too large) gets its package installed after the download.
void UpdateFlow::stageWhileDownloading()
{
    if (stagingGivenUp || tailFetch || stagingJob)
        return;
    // The update from the previous package has shown it: a range request would only bring the
    // whole package once more beside its download.
    if (incrementalTried && incremental->serverServesNoRanges()) {
        stagingGivenUp = true;
        qCInfo(lcSupport) << "the package's end is not read for the staging: the server answered a range request"
                          << "with the whole file";
        return;
    }
    if (++stagingStarts > MaximumStagingStarts) {
        stagingGivenUp = true;
        return;
    }
    startBesideDownload();
    tailFetch = new PackageTailFetch(QUrl::fromUserInput(updateSettings.packageUrl));
    tailFetch->setStallTimeout(updateSettings.stallTimeoutMs);
    tailFetch->setRateFloor(updateSettings.minimumBytesPerSecond, updateSettings.rateWindowMs);
    tailFetch->setTlsTrust(tlsTrust);
    tailFetch->moveToThread(&besideDownload);
    // A fetch let go meanwhile may still have reported: only the current one counts.
    PackageTailFetch *fetch = tailFetch;
    connect(fetch, &PackageTailFetch::fetched, this, [this, fetch] {
        if (fetch == tailFetch)
            startStaging();
    });
    connect(fetch, &PackageTailFetch::unavailable, this, [this, fetch](const QString &reason) {
        if (fetch != tailFetch)
            return;
        releaseTailFetch();
        stagingGivenUp = true;
        qCInfo(lcSupport).noquote() << "the package is installed after its download:" << reason;
    });
    QMetaObject::invokeMethod(fetch, &PackageTailFetch::start, Qt::QueuedConnection);
}

// Deleted on its own thread, once it has handled what is queued for it.
void UpdateFlow::releaseTailFetch()
{
    if (PackageTailFetch *fetch = std::exchange(tailFetch, nullptr))
        fetch->deleteLater();
}

void UpdateFlow::startStaging()
{
    // Done: it changes nothing of what it fetched any more.
    const PackageTailFetch *fetch = tailFetch;
    const qint64 packageSize = fetch->packageSize();
    const qint64 tailOffset = fetch->tailOffset();
    const QByteArray tail = fetch->tail();
    releaseTailFetch();
    // The download has ended meanwhile: its package is installed as it is.
    if (packageHeld || (currentState != State::Downloading && currentState != State::WaitingToRetry))
        return;
    growing = std::make_shared<GrowingPackage>(worker->partPath(), worker->downloadPath(), packageSize, tailOffset,
                                               tail);
    stagingJob = newInstallJob(growing);
    stagingJob->holdBeforeSwap();
    stagedBytes = -1;
    feed.attach(growing);
    qCInfo(lcSupport) << "staging the package while it downloads";
    stagingJob->start();
    emit stagingStarted();
}

// A staging that stopped before the package was complete: a download that started over
// starts it over; anything else leaves the installation for after the download, which
// reports what is wrong with the package, if anything.
void UpdateFlow::stagingEnded(const QString &reason)
{
    const bool restarted = growing && growing->isAbandoned();
    growing.reset();
    feed.detach();
    qCInfo(lcSupport).noquote() << "staging while downloading stopped:" << reason;
    emit stagingStopped(reason);
    if (!restarted)
        stagingGivenUp = true;
    else if (!packageHeld && (currentState == State::Downloading || currentState == State::WaitingToRetry))
        stageWhileDownloading();
}

// The staged installation goes on to the swap when it staged the package that was downloaded
// and proven: the same size and the same directory.
bool UpdateFlow::takeStagedInstallation()
{
    InstallJob *job = std::exchange(stagingJob, nullptr);
    const std::shared_ptr<GrowingPackage> package = std::exchange(growing, nullptr);
    feed.detach();
    if (!job)
        return false;
    if (!package->isSameAs(InstallSequence::packagePath(updateSettings.tempFolder))) {
        qCInfo(lcSupport) << "the package staged while downloading is not the one downloaded; staging again";
        job->cancel();
        job->wait();
        emit stagingStopped(QStringLiteral("not the package downloaded"));
        return false;
    }
    installJob = job;
    installingStaged = true;
    if (stagedBytes >= 0)
        emit installProgress(stagedBytes, bytesToStage);
    job->proceed(provenRecords);
    return true;
}

// The package is refused: what was staged of it goes with it.
void UpdateFlow::dropStaging()
{
    releaseTailFetch();
    feed.detach();
    growing.reset();
    if (InstallJob *job = std::exchange(stagingJob, nullptr)) {
        job->cancel();
        job->wait();
        emit stagingStopped(QStringLiteral("the package is refused"));
    }
}

bool UpdateFlow::shouldTryIncremental() const
{
    if (incrementalTried)
        return false;
    const QString package = worker->downloadPath();
    // A whole download that an earlier run left half done is resumed instead.
    return QFileInfo(package).isFile() && !QFileInfo::exists(PartFile(package).recordPath());
}

void UpdateFlow::incrementalFinished()
{
    heldIncremental = signatureWorker != nullptr;
    scheduleInstall();
}

// Nothing was lost but a few requests: the whole package follows at once.
void UpdateFlow::incrementalFellBack(const QString &reason)
{
    qCInfo(lcSupport).noquote() << "the update from the previous package falls back to the whole download:"
                                << reason;
    if (currentState == State::Downloading)
        startAttempt();
}

void UpdateFlow::attemptFailed(const DownloadError &error)
{
    if (currentState != State::Downloading)
        return;
    lastFailure = UpdateFailure::fromDownload(error);
    const int delay = schedule.nextDelayMs(error);
    if (delay < 0) {
        qCInfo(lcSupport).noquote() << "download failed:" << lastFailure.reasonName() << lastFailure.detail
                                    << "- waiting for the user's retry";
        setState(State::DownloadFailed);
        emit downloadFailed(lastFailure);
        return;
    }
    qCInfo(lcSupport).noquote() << "download failed:" << lastFailure.reasonName() << lastFailure.detail
                                << QStringLiteral("- try %1 of %2 in %3 ms")
                                           .arg(schedule.triesUsed())
                                           .arg(schedule.triesPerRound())
                                           .arg(delay);
    setState(State::WaitingToRetry);
    retryTimer.start(delay);
    countdownTimer.start();
    announceRetry();
}

void UpdateFlow::announceRetry()
{
    emit retryPending(lastFailure, secondsUntilRetry(), schedule.triesUsed(), schedule.triesPerRound());
}

int UpdateFlow::secondsUntilRetry() const
{
    return qMax(1, int(std::ceil(retryTimer.remainingTime() / 1000.0)));
}

void UpdateFlow::scheduleInstall(const QElapsedTimer &packageEnded)
{
    worker->quit();
    incremental->quit();
    // The installation starts half a second after the package is complete; its signature's
    // check, and the flush of what was staged meanwhile, count towards it. So does the
    // download's own end: putting the file in place may wait while that flush runs.
    if (!signatureWorker || !packageProven) {
        packageCompleted = packageEnded;
        if (!packageCompleted.isValid())
            packageCompleted.start();
    }
    if (signatureWorker && !packageProven) {
        // The package waits at its .part file; its signature is the next thing to fetch.
        packageHeld = true;
        signatureFetchedAgain = false;
        startAttempt();
        return;
    }
    setState(State::Installing);
    const int delay = packageCompleted.isValid() ? qMax(0, InstallDelayMs - int(packageCompleted.elapsed()))
                                                 : InstallDelayMs;
    // The flow is the timer's context: a flow gone before it fires installs nothing.
    QTimer::singleShot(delay, Qt::PreciseTimer, this, &UpdateFlow::install);
}

void UpdateFlow::signatureFetched()
{
    if (currentState != State::Downloading || !packageHeld)
        return;
    // Both threads have ended: the hash taken while writing is complete and safe to read.
    signatureWorker->wait();
    worker->wait();
    // The assembled package was written out of order: it is hashed once more, whole.
    std::optional<PackageSignature::KeyListFiles> keyListFiles;
    if (keyList)
        keyListFiles = PackageSignature::KeyListFiles{ keyList->keyListPath(), keyList->signaturePath() };
    finishCheck(heldIncremental ? PackageSignature::verify(updateSettings, signatureWorker->downloadPath(),
                                                           incremental->partPath(), PackageHasher(), keyListFiles)
                                : PackageSignature::verify(updateSettings, signatureWorker->downloadPath(),
                                                           worker->partPath(), worker->bodyHash(), keyListFiles));
}

// A signature of another time than the package's: made for another release, since refreshed,
// or before the release key was replaced.
bool UpdateFlow::mayBeStaleSignature(const VerificationResult &result)
{
    using Status = VerificationResult::Status;
    return result.status == Status::BadSignature || result.status == Status::Expired
            || result.status == Status::WrongKeyId;
}

// The package's own signature is the next thing to fetch.
void UpdateFlow::keyListFetched()
{
    if (currentState == State::Downloading && packageHeld)
        startAttempt();
}

void UpdateFlow::keyListAttemptFailed(const DownloadError &error)
{
    if (currentState != State::Downloading)
        return;
    if (const std::optional<VerificationResult> refusal = KeyListFetch::refusalFor(error)) {
        finishCheck(*refusal);
        return;
    }
    qDebug() << "Key list download failed:" << error.detail;
    attemptFailed(error);
}

void UpdateFlow::signatureAttemptFailed(const DownloadError &error)
{
    if (currentState != State::Downloading)
        return;
    if (const std::optional<VerificationResult> refusal = PackageSignature::refusalFor(error)) {
        signatureWorker->wait();
        finishCheck(*refusal);
        return;
    }
    qDebug() << "Signature download failed:" << error.detail;
    attemptFailed(error);
}

// A proven package takes the place of the previous one and is installed; any other is deleted
// at once, leaving the previous package, the installation and the desktop as they were.
void UpdateFlow::finishCheck(const VerificationResult &result)
{
    signatureWorker->discardBody(); // what a refused fetch left
    if (keyList)
        keyList->discard();
    // A refusal's reason is its debug line, which the support log keeps too.
    if (result.isOk())
        qCInfo(lcSupport).noquote() << "package signature: proven,"
                                    << (result.version.isEmpty() ? QStringLiteral("no version")
                                                                 : QStringLiteral("version ") + QString::fromLatin1(result.version));
    if (!heldIncremental && mayBeStaleSignature(result) && !signatureFetchedAgain) {
        // A cache that kept the signature of an earlier release, or a package that was
        // uploaded just before its signature: the signature (and the key list) once more,
        // from the server, before the package is refused.
        signatureFetchedAgain = true;
        qCInfo(lcSupport).noquote() << "the signature is fetched once more before the package is refused:"
                                    << result.debugLine();
        startAttempt();
        return;
    }
    packageHeld = false;
    const bool assembled = std::exchange(heldIncremental, false);
    if (assembled && result.status == VerificationResult::Status::BadSignature) {
        qCInfo(lcSupport) << "the update from the previous package falls back to the whole download:"
                          << "the assembled package does not match its signature";
        // The bytes copied from the previous package may be what differs: the whole
        // package, checked in its turn, decides.
        incremental->discardBody();
        startAttempt();
        return;
    }
    DownloadError error;
    if (!result.isOk()) {
        qDebug().noquote() << result.debugLine();
        error = PackageSignature::errorFor(result);
    } else if (assembled ? incremental->commitHeldBody() : worker->commitHeldBody()) {
        if (!assembled)
            downloadInPlace(worker->bodyHash().result());
        packageProven = true;
        provenRecords = { result.timestamp, result.keyListVersion, result.version };
        scheduleInstall();
        return;
    } else {
        error.failure = DownloadFailure::FileError;
        error.detail = QStringLiteral("cannot replace ") + worker->downloadPath();
        qDebug() << "Download failed:" << error.detail;
    }
    if (assembled)
        incremental->discardBody();
    else
        worker->discardBody();
    dropStaging();
    lastFailure = UpdateFailure::fromDownload(error);
    setState(State::DownloadFailed);
    emit downloadFailed(lastFailure);
}

void UpdateFlow::install()
{
    if (installJob || (signatureWorker && !packageProven))
        return;
    setState(State::Installing);
    const QString package = InstallSequence::packagePath(updateSettings.tempFolder);
    if (provenRecords.version.isEmpty()) {
        qCInfo(lcSupport).noquote() << "installing" << package;
    } else {
        qCInfo(lcSupport).noquote() << "installing" << package << "version" << QString::fromLatin1(provenRecords.version);
        emit installingVersion(QString::fromLatin1(provenRecords.version));
    }
    if (takeStagedInstallation())
        return;
    installingStaged = false;
    installJob = newInstallJob(package);
    installJob->setProvenRecords(provenRecords);
    installJob->start();
}

InstallJob *UpdateFlow::newInstallJob(const QString &packagePath)
{
    auto *job = new InstallJob(InstallLocations::of(updateSettings.installFolder, updateSettings.tempFolder),
                               packagePath, nullptr, this);
    connectInstallJob(job);
    return job;
}

InstallJob *UpdateFlow::newInstallJob(const std::shared_ptr<GrowingPackage> &package)
{
    auto *job = new InstallJob(InstallLocations::of(updateSettings.installFolder, updateSettings.tempFolder),
                               PackageArchive(package), nullptr, this);
    connectInstallJob(job);
    return job;
}

// A staging job's progress reaches the window only once the download is complete.
void UpdateFlow::connectInstallJob(InstallJob *job)
{
    job->setFlushStagedFiles(updateSettings.flushStagedFiles);
    connect(job, &InstallJob::progress, this, [this, job](qlonglong unpacked, qlonglong total) {
        if (job == stagingJob) {
            stagedBytes = unpacked;
            bytesToStage = total;
        } else if (job == installJob) {
            emit installProgress(unpacked, total);
        }
    });
    connect(job, &InstallJob::fileHeld, this, &UpdateFlow::fileHeld);
    connect(job, &InstallJob::finished, this, [this, job](const InstallResult &result) { jobEnded(job, result); });
}

void UpdateFlow::jobEnded(InstallJob *job, const InstallResult &result)
{
    job->deleteLater();
    if (job == stagingJob) {
        stagingJob = nullptr;
        stagingEnded(result.detail().isEmpty() ? QLatin1String(keyOf(result.outcome())) : result.detail());
        return;
    }
    if (job != installJob)
        return; // a staging dropped
    // The staging read the package as it arrived; where it failed before its swap, the
    // complete package is installed as it would have been after its download, and tells.
    if (std::exchange(installingStaged, false) && !job->isSwapping() && !result.succeeded() && !closing) {
        installJob = nullptr;
        qCInfo(lcSupport).noquote() << "the staged installation stopped before its swap:" << result.detail()
                                    << "- installing from the package";
        emit stagingStopped(result.detail());
        install();
        return;
    }
    installEnded(result);
}

bool UpdateFlow::close()
{
    qCInfo(lcSupport) << "the user closes the window while" << keyOf(currentState);
    if (stagingJob)
        stagingJob->cancel();
    if (!installJob)
        return true;
    closing = true;
    installJob->cancel();
    return false;
}

void UpdateFlow::installEnded(const InstallResult &result)
{
    installJob = nullptr;
    qCInfo(lcSupport).noquote() << QStringLiteral("installation ended: %1%2%3")
                                           .arg(QLatin1String(keyOf(result.outcome())),
                                                result.detail().isEmpty() ? QString() : QStringLiteral(", ") + result.detail(),
                                                result.needsRecovery() ? QStringLiteral(", left for recovery") : QString());
    finishedAs = outcomeOfInstallation(result);
    // After a close only a complete new installation gets what follows it.
    if (result.outcome() == InstallResult::Outcome::Cancelled || (closing && !result.succeeded())) {
        finish();
        return;
    }
    if (result.isRetryable()) {
        lastFailure = UpdateFailure::fromInstallation(result);
        setState(State::InstallFailed);
        emit installFailed(lastFailure);
        return;
    }
    if (result.showsErrorBox())
        emit unpackFailed(result.zipCode());
    InstallSequence::finishInstallation({ updateSettings.tempFolder, updateSettings.installFolder,
                                          updateSettings.desktopFolder, updateSettings.programFolder },
                                        result.zipCode());
    finish();
}

RunOutcome UpdateFlow::outcome() const
{
    switch (currentState) {
    case State::Finished:
        return finishedAs;
    case State::DownloadFailed:
        return isRefusal(lastFailure) ? RunOutcome::PackageRefused : RunOutcome::DownloadFailed;
    case State::WaitingToRetry:
        return RunOutcome::DownloadFailed;
    case State::InstallFailed:
        return lastFailure.reason == UpdateFailure::Reason::InstallationIncomplete ? RunOutcome::InstallationIncomplete
                                                                                  : RunOutcome::InstallFailed;
    case State::Idle:
    case State::Downloading:
    case State::Installing:
        break;
    }
    return RunOutcome::Closed;
}

void UpdateFlow::finish()
{
    setState(State::Finished);
    emit finished();
}

void UpdateFlow::setState(State state)
{
    if (state == currentState)
        return;
    currentState = state;
    emit stateChanged(state);
}
