#include "updateflow.h"

#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "download/partfile.h"
#include "install/installsequence.h"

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
UpdateFlow::~UpdateFlow() = default;

void UpdateFlow::start()
{
    if (currentState != State::Idle)
        return;
    schedule.startRound();
    startAttempt();
}

void UpdateFlow::retry()
{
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
    setState(State::Installing);
    const int result = InstallSequence::unpackPackage(updateSettings);
    if (result < 0)
        emit unpackFailed(result);
    InstallSequence::finishInstallation(updateSettings, result);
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
