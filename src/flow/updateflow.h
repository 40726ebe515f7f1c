#pragma once

#include "download/incremental/chunkindexfetch.h"
#include "download/tlstrust.h"
#include "install/provenrecords.h"
#include "packagefeed.h"
#include "retryschedule.h"
#include "runoutcome.h"
#include "settings/updatesettings.h"
#include "updatefailure.h"

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>

class Download;
class GrowingPackage;
class PackageTailFetch;
class IncrementalDownload;
class WholeDownloadIndex;
class InstallJob;
class KeyListFetch;
class InstallResult;
struct DownloadError;
struct VerificationResult;

// The sequence of one update, without a window: an installation that a crash interrupted is
// finished or undone first; then download (tried again after transient failures, each try
// resuming where the last one stopped), installation on a thread of its own (see
// PackageInstaller), shortcuts and the end. When the previous package is still in the
// temporary folder, the first try fetches only what changed since (see IncrementalDownload);
// whatever does not work out that way is downloaded whole. It reports what happens through
// signals, in types of its own; whoever shows it only presents them and forwards the user's
// Retry and Close.
//
// With a public key in the settings a check comes between download and installation: the
// complete package stays at its .part file while its signature is fetched (by a second, quiet
// worker, within the same round of tries) and verified (see PackageSignature). With root keys
// the key list and its signature are fetched first (see KeyListFetch) and name the keys. A
// proven package replaces the previous Tolva.zip and is installed; a refused one is deleted, nothing else is
// touched, and the failure is reported as a download's, so that Retry downloads it again.
// A package the incremental try assembled is held and proven the same way; when its signature
// does not match, the whole package is downloaded and checked in its turn.
//
// A whole download from a server that serves ranges installs while it downloads: the package's
// directory is fetched first (see PackageTailFetch), and an installation stages each entry as
// soon as the download has written its bytes (see GrowingPackage). It holds before the swap
// until the package is complete, proven where a key requires it, and the very package whose
// directory it read; otherwise it is dropped, and the package is installed after its download,
// as it is from a server without ranges or after an update from the previous package.
//
// Beside a whole download goes the request for the package's chunk index (see
// WholeDownloadIndex), which is kept beside the package once the package is in place and the
// index proves to be its own, so that the next update finds the chunks of its entries as after
// an update from the previous package. It never holds up or changes the update.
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
        InstallFailed,  // a failure the user can put right; waits for retry()
        Finished,       // the sequence has run to its end
    };
    Q_ENUM(State)

    // How the package travels: whole (resumed where an earlier try stopped), or only the
    // parts that changed since the previous package.
    enum class Transfer { WholePackage, ChangesOnly };
    Q_ENUM(Transfer)

    explicit UpdateFlow(const UpdateSettings &settings, QObject *parent = nullptr);
    ~UpdateFlow() override;

    State state() const { return currentState; }
    // How the run ends if it ends now: the window closed after a failure says which, one closed
    // before the end with none says Closed, and a sequence that has run says how the
    // installation went.
    RunOutcome outcome() const;
    const UpdateSettings &settings() const { return updateSettings; }
    // The workers, each on a thread of its own, for a test that waits for them; their
    // progress reaches the outside as downloadProgress().
    Download *downloadWorker() const { return worker; }
    IncrementalDownload *incrementalWorker() const { return incremental; }

public slots:
    // Finishes or undoes an interrupted installation, then starts the first round of tries.
    // When it can be neither finished nor undone (a journal this run cannot trust, a file that
    // cannot go back), nothing is downloaded: installFailed() reports it, and retry() tries the
    // recovery again.
    void start();
    // The user's Retry after a failure: a new round of tries, resuming the download, or
    // the installation again from the downloaded package.
    void retry();
    // The download is complete: the worker's thread ends and the installation follows
    // half a second later, once the package is proven where a key requires it.
    // packageEnded: when the package's last byte was written; invalid for now.
    void scheduleInstall(const QElapsedTimer &packageEnded = QElapsedTimer());
    // Installs the downloaded package and ends the sequence. With a key, only a package
    // this flow has proven.
    void install();
    // The user closes the window. Returns true when the program may end at once; otherwise
    // the installation stops first (an unpacking is cancelled, a swap runs to its end) and
    // finished() follows.
    bool close();

signals:
    void stateChanged(UpdateFlow::State state);
    // An installation has begun to stage the package while it downloads.
    void stagingStarted();
    // It stopped before its swap, and why: the download started over, the package was
    // refused, or it is not the one downloaded in the end. The package is then installed
    // after its download, or staged again when its download started over.
    void stagingStopped(const QString &reason);
    // The download's progress, whichever way the package travels. The whole package counts
    // every byte of the file (those of earlier tries included); the changes only count the
    // bytes fetched of those to fetch. progress is in percent, -1 when the total is unknown.
    void downloadProgress(qlonglong bytesRead, qlonglong totalBytes, double progress,
                          UpdateFlow::Transfer transfer);
    // Before the next automatic try; repeated every second with fewer seconds left.
    void retryPending(const UpdateFailure &failure, int secondsLeft, int tryNumber, int triesPerRound);
    // The download has failed for good, until retry().
    void downloadFailed(const UpdateFailure &failure);
    // The installation of a release that its signature names a version of begins.
    void installingVersion(const QString &version);
    // Bytes of the package unpacked so far, from zero to the total.
    void installProgress(qlonglong unpackedBytes, qlonglong totalBytes);
    // The installation waits for a file another program holds, for a few seconds at most;
    // an empty name once it goes on.
    void fileHeld(const QString &fileName);
    // The package could not be unpacked, or was refused; the sequence goes on when the
    // receiver returns.
    void unpackFailed(int result);
    // A failure the user can put right (too little room, a file in use); the previous
    // installation is in place, and retry() installs again. With failure.reason
    // InstallationIncomplete the installation is incomplete instead (an undo that could not
    // finish, at start or after a swap): its journal is kept, and retry() finishes the undo
    // before anything else.
    void installFailed(const UpdateFailure &failure);
    // The sequence has run; the program may end.
    void finished();
    // The chunk index of the package downloaded whole is kept beside it, or not, and why not;
    // once the package is in place, when that is known before the program ends.
    void downloadIndexEnded(bool kept, const QString &reason);

private:
    void attemptFailed(const DownloadError &error);
    void incrementalFinished();
    void incrementalFellBack(const QString &reason);
    void startAttempt();
    void announceRetry();
    void installEnded(const InstallResult &result);
    void signatureFetched();
    void signatureAttemptFailed(const DownloadError &error);
    void keyListFetched();
    void keyListAttemptFailed(const DownloadError &error);
    bool recoverInstallation();
    bool shouldTryIncremental() const;
    void setState(State state);
    void finish();
    int secondsUntilRetry() const;
    enum FileSize { LargeFile, SmallFile };
    Download *newWorker(const QString &url, FileSize size = LargeFile);
    void finishCheck(const VerificationResult &result);
    static bool mayBeStaleSignature(const VerificationResult &result);
    InstallJob *newInstallJob(const QString &packagePath);
    InstallJob *newInstallJob(const std::shared_ptr<GrowingPackage> &package);
    void connectInstallJob(InstallJob *job);
    void fetchIndexBesideDownload();
    void downloadInPlace(const QByteArray &packageHash);
    void stageWhileDownloading();
    void startStaging();
    void releaseTailFetch();
    void startBesideDownload();
    void stopBesideDownload();
    void stagingEnded(const QString &reason);
    bool takeStagedInstallation();
    void dropStaging();
    void jobEnded(InstallJob *job, const InstallResult &result);

    UpdateSettings updateSettings;
    // Every request of the update, whole, by ranges or of the signature, trusts the same.
    TlsTrust tlsTrust;
    // Who signs the package's chunk index, whichever way the package travels.
    IndexSigners indexSigners;
    Download *worker = nullptr;
    Download *signatureWorker = nullptr;       // with a key only
    KeyListFetch *keyList = nullptr;           // with root keys only
    bool packageHeld = false;                  // complete at its .part, awaiting its signature
    bool packageProven = false;
    bool signatureFetchedAgain = false;        // for the package held now
    QElapsedTimer packageCompleted; // since the package was complete, for the pause before installing
    ProvenRecords provenRecords;               // what the installation records of the proven package
    IncrementalDownload *incremental = nullptr;
    bool incrementalTried = false; // one incremental try per run; after it, whole downloads
    bool heldIncremental = false;  // the held package was assembled by the incremental worker
    RetrySchedule schedule;
    State currentState = State::Idle;
    UpdateFailure lastFailure;
    QTimer retryTimer;     // fires when the wait before the next try is over
    QTimer countdownTimer; // once a second while waiting
    InstallJob *installJob = nullptr; // while an installation runs

    // Where the requests beside a whole download work: its chunk index, its directory.
    QThread besideDownload;
    WholeDownloadIndex *downloadIndex = nullptr;   // from the first whole download on

    // Staging while downloading.
    PackageFeed feed;                              // what the download has written
    PackageTailFetch *tailFetch = nullptr;         // while the directory is fetched
    InstallJob *stagingJob = nullptr;              // stages the package as it arrives
    std::shared_ptr<GrowingPackage> growing;       // the package it stages
    bool stagingGivenUp = false;                   // this run installs after the download
    bool installingStaged = false;                 // installJob was the staging job
    int stagingStarts = 0;
    qint64 stagedBytes = -1;                       // the staging's last progress
    qint64 bytesToStage = -1;
    RunOutcome finishedAs = RunOutcome::Updated; // once the sequence has run
    bool closing = false;             // the user closed the window during the installation
    bool recoveryPending = false;     // an interrupted installation could not be made complete
};
