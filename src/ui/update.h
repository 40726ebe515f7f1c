#pragma once

#include "flow/updateflow.h"
#include "rateclock.h"
#include "settings/updatesettings.h"
#include "transferrate.h"

#include <QPoint>
#include <QWidget>

class QCloseEvent;
class QMouseEvent;
class TaskbarProgress;
namespace Ui {
class UpdateClass;
}

// The updater's only window: frameless, with a background picture, a close button,
// a status line, a progress track and a Retry button for failed downloads and
// installations. It presents what its UpdateFlow reports; the flow, started by the
// constructor, downloads, installs and ends the program.
class Update : public QWidget
{
    Q_OBJECT

public:
    explicit Update(QWidget *parent = nullptr);
    explicit Update(const UpdateSettings &updateSettings, QWidget *parent = nullptr);
    ~Update() override;

    // The speed and time left are measured by this clock (not owned) instead of the window's
    // own; a test drives it.
    void setRateClock(RateClock *clock);

    // How the run ends if it ends now, as the flow says.
    RunOutcome outcome() const { return flow->outcome(); }

public slots:
    // Whichever way the package travels; each way has its own text.
    void handleDownloadProgress(qlonglong bytesRead, qlonglong totalBytes, double progress,
                                UpdateFlow::Transfer transfer);
    void slotProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    // The same for an update that fetches only what changed: its text marks the mode.
    void slotIncrementalProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void handleDownloadComplete();
    void handleUnknownTotalSize(qlonglong bytesRead);
    void handleKnownProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void slotFinished();
    void slotInstall();
    // The close button, or any other way to close the window (the taskbar, a request to end
    // the program): an installation stops first, meanwhile the window is no longer shown.
    void slotClose();
    // Another start asks for this run's window: shown, raised and activated unless it is
    // closing. Returns whether it is there to be seen.
    bool bringForward();
    void slotRetry();
    void handleRetryPending(const UpdateFailure &failure, int secondsLeft, int tryNumber, int triesPerRound);
    void handleDownloadFailed(const UpdateFailure &failure);
    void handleUnpackFailed();
    // The release being installed names its version, shown beside the installation's progress.
    void handleInstallingVersion(const QString &version);
    void handleInstallProgress(qlonglong unpackedBytes, qlonglong totalBytes);
    void handleInstallFailed(const UpdateFailure &failure);
    // Amber while the installation waits for a held file; as before once it goes on.
    void handleFileHeld(const QString &fileName);
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void showBackground();
    void showKnownProgress(const QString &text, double percent);
    void noteTransfer(qlonglong bytesRead, qlonglong totalBytes, UpdateFlow::Transfer transfer);
    void showRate();
    void clearRate();
    void stopBarAnimations();
    void setBarStyle(const QString &style);

    QPoint dragOffset;
    qreal backgroundRatio = 0; // the device pixel ratio the background was read for
    bool screenWatched = false;
    QString installingText; // the last installation report, shown again after a wait
    QString versionText;    // the version of the release being installed; empty: none named
    // The speed and time left of a download of known size, shown once a second.
    TransferRate rate;
    RateClock ownRateClock;
    RateClock *rateClock = &ownRateClock;
    qlonglong rateTotal = -1; // of the transfer being measured; -1 when there is none
    UpdateFlow::Transfer rateTransfer = UpdateFlow::Transfer::WholePackage;
    UpdateFlow *flow = nullptr;
    TaskbarProgress *taskbar = nullptr;
    bool closing = false; // closed; the flow ends the program once its installation has stopped
    Ui::UpdateClass *ui = nullptr;
    UpdateSettings settings;
};
