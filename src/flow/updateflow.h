#pragma once

#include "app/updatesettings.h"
#include "download/downloaderror.h"
#include "retryschedule.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class Download;
class IncrementalDownload;

// The sequence of one update, without a window: download (tried again after transient
// failures, each try resuming where the last one stopped), then installation, shortcuts
// and the end. When the previous package is still in the temporary folder, the first try
// fetches only what changed since (see IncrementalDownload); whatever does not work out
// that way is downloaded whole. It reports what happens through signals; whoever shows it only presents
// them and forwards the user's Retry.
class UpdateFlow : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Idle,           // not started yet
        Downloading,    // an attempt is under way
        WaitingToRetry, // a transient failure; the next try comes by itself
        DownloadFailed, // final failure, or the round's tries used up: waits for retry()
        Installing,     // the package is complete; installation follows or runs
        Finished,       // the sequence has run to its end
    };
    Q_ENUM(State)

    explicit UpdateFlow(const UpdateSettings &settings, QObject *parent = nullptr);
    ~UpdateFlow() override;

    State state() const { return currentState; }
    const UpdateSettings &settings() const { return updateSettings; }
    // The worker runs on a thread of its own; its progress and completion signals are
    // meant to be connected to directly.
    Download *downloadWorker() const { return worker; }
    // Tried first when there is a previous package; its signals have the same shapes, with
    // progress in the bytes it fetches rather than in those of the package.
    IncrementalDownload *incrementalWorker() const { return incremental; }

public slots:
    // Starts the first round of tries.
    void start();
    // The user's Retry after a failure: a new round of tries, resuming the download.
    void retry();
    // The download is complete: the worker's thread ends and the installation follows
    // half a second later.
    void scheduleInstall();
    // Installs the downloaded package and ends the sequence.
    void install();

signals:
    void stateChanged(UpdateFlow::State state);
    // Before the next automatic try; repeated every second with fewer seconds left.
    void retryPending(const DownloadError &error, int secondsLeft, int tryNumber, int triesPerRound);
    // The download has failed for good, until retry().
    void downloadFailed(const DownloadError &error);
    // The package could not be unpacked; the sequence goes on when the receiver returns.
    void unpackFailed(int result);
    // The sequence has run; the program may end.
    void finished();

private slots:
    void attemptFailed(const DownloadError &error);
    void incrementalFellBack();
    void startAttempt();
    void announceRetry();

private:
    bool shouldTryIncremental() const;
    void setState(State state);
    int secondsUntilRetry() const;

    UpdateSettings updateSettings;
    Download *worker = nullptr;
    IncrementalDownload *incremental = nullptr;
    bool incrementalTried = false; // one incremental try per run; after it, whole downloads
    RetrySchedule schedule;
    State currentState = State::Idle;
    DownloadError lastError;
    QTimer retryTimer;     // fires when the wait before the next try is over
    QTimer countdownTimer; // once a second while waiting
};
