#include "updateflow.h"

#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "download/partfile.h"
#include "install/installjob.h"
#include "install/installsequence.h"
#include "install/packageinstaller.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace {

// Gives the worker's thread time to end and the file system time to settle before the
// package is opened.
constexpr int InstallDelayMs = 500;

} // namespace

UpdateFlow::UpdateFlow(const UpdateSettings &settings, QObject *parent)
    : QObject(parent)
    , updateSettings(settings)
    , schedule(settings.retryDelaysMs)
{
    qRegisterMetaType<DownloadError>();
    qRegisterMetaType<InstallResult>();

    worker = new Download(updateSettings.packageUrl, QDir::toNativeSeparators(updateSettings.tempFolder));
    worker->setStallTimeout(updateSettings.stallTimeoutMs);
    connect(worker, &Download::signalFinished, this, &UpdateFlow::scheduleInstall);
    connect(worker, &Download::signalFailed, this, &UpdateFlow::attemptFailed);

    incremental = new IncrementalDownload(updateSettings.packageUrl,
                                          QDir::toNativeSeparators(updateSettings.tempFolder));
    incremental->setStallTimeout(updateSettings.stallTimeoutMs);
    connect(incremental, &IncrementalDownload::signalFinished, this, &UpdateFlow::scheduleInstall);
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

// A worker still running is left to end with the process, as a download never holds
// anything that needs a clean shutdown: its partial file is resumed at the next start.
// An installation still running is waited for (by the job): a swap is never left half done.
UpdateFlow::~UpdateFlow() = default;

void UpdateFlow::start()
{
    if (currentState != State::Idle)
        return;
    // Before anything else, so that the installation is complete whatever follows.
    PackageInstaller(InstallLocations::of(updateSettings.installFolder, updateSettings.tempFolder))
            .recover();
    schedule.startRound();
    startAttempt();
}

void UpdateFlow::retry()
{
    if (currentState == State::InstallFailed) {
        install();
        return;
    }
    if (currentState != State::DownloadFailed)
        return;
    schedule.startRound();
    startAttempt();
}

void UpdateFlow::startAttempt()
{
    countdownTimer.stop();
    // The workers announce their end just before their threads end; never start one twice.
    worker->wait();
    incremental->wait();
    setState(State::Downloading);
    if (shouldTryIncremental()) {
        incrementalTried = true;
        incremental->start();
        return;
    }
    worker->start();
}

bool UpdateFlow::shouldTryIncremental() const
{
    if (incrementalTried)
        return false;
    const QString package = worker->downloadPath();
    // A whole download that an earlier run left half done is resumed instead.
    return QFileInfo(package).isFile() && !QFileInfo::exists(PartFile(package).recordPath());
}

// Nothing was lost but a few requests: the whole package follows at once.
void UpdateFlow::incrementalFellBack()
{
    if (currentState == State::Downloading)
        startAttempt();
}

void UpdateFlow::attemptFailed(const DownloadError &error)
{
    if (currentState != State::Downloading)
        return;
    lastError = error;
    const int delay = schedule.nextDelayMs(error);
    if (delay < 0) {
        setState(State::DownloadFailed);
        emit downloadFailed(error);
        return;
    }
    setState(State::WaitingToRetry);
    retryTimer.start(delay);
    countdownTimer.start();
    announceRetry();
}

void UpdateFlow::announceRetry()
{
    emit retryPending(lastError, secondsUntilRetry(), schedule.triesUsed(), schedule.triesPerRound());
}

int UpdateFlow::secondsUntilRetry() const
{
    return qMax(1, int(std::ceil(retryTimer.remainingTime() / 1000.0)));
}

void UpdateFlow::scheduleInstall()
{
    worker->quit();
    incremental->quit();
    setState(State::Installing);
    // The flow is the timer's context: a flow gone before it fires installs nothing.
    QTimer::singleShot(InstallDelayMs, Qt::PreciseTimer, this, &UpdateFlow::install);
}

void UpdateFlow::install()
{
    if (installJob)
        return;
    setState(State::Installing);
    installJob = new InstallJob(InstallLocations::of(updateSettings.installFolder, updateSettings.tempFolder),
                                InstallSequence::packagePath(updateSettings), nullptr, this);
    connect(installJob, &InstallJob::progress, this, &UpdateFlow::installProgress);
    connect(installJob, &InstallJob::finished, this, &UpdateFlow::installEnded);
    installJob->start();
}

bool UpdateFlow::close()
{
    if (!installJob)
        return true;
    closing = true;
    installJob->cancel();
    return false;
}

void UpdateFlow::installEnded(const InstallResult &result)
{
    installJob->deleteLater();
    installJob = nullptr;
    // After a close only a complete new installation gets what follows it.
    if (result.outcome() == InstallResult::Outcome::Cancelled || (closing && !result.succeeded())) {
        finish();
        return;
    }
    if (result.isRetryable()) {
        setState(State::InstallFailed);
        emit installFailed(result);
        return;
    }
    if (result.showsErrorBox())
        emit unpackFailed(result.zipCode());
    InstallSequence::finishInstallation(updateSettings, result.zipCode());
    finish();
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
