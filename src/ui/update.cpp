#include "update.h"
#include "ui_update.h"

#include "progressdisplay.h"
#include "taskbarprogress.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScreen>
#include <QWindow>

namespace {

constexpr int BarAnimationMilliseconds = 300;

// One player for the whole process: every window shows the same background.
// Created on first use; the framework reads and scales the picture once per start().
QMovie *backgroundMovie()
{
    static QMovie movie(QStringLiteral(":/Image/Resource/bg/bgfootball.jpg"));
    return &movie;
}

} // namespace

// The pictures live in the program's library; naming the collection here keeps the
// linker from dropping it, and its static registration then runs before main().
// Outside any namespace: the collection's functions are global.
static void registerPictures()
{
    Q_INIT_RESOURCE(resources);
}

Update::Update(QWidget *parent)
    : Update(UpdateSettings::defaults(), parent)
{
}

Update::Update(const UpdateSettings &updateSettings, QWidget *parent)
    : QWidget(parent)
    , dragOffset(0, 0)
    , ui(new Ui::UpdateClass)
    , settings(updateSettings)
{
    registerPictures();
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/Image/Resource/icon.ico")));
    setWindowFlags(Qt::FramelessWindowHint);

    showBackground();

    ui->frame_progress->setStyleSheet(ProgressDisplay::knownProgressStyle());
    ui->frame_2->setStyleSheet(QStringLiteral("background-color: #ecf0f1; border-radius: 4px;"));
    // Asks for width 0; the bar's minimum keeps it visible at the left end of the track.
    ui->frame_progress->setGeometry(0, 0, 0, ui->frame_2->height());

    ui->btn_retry->hide();
    taskbar = new TaskbarProgress(this);

    connect(ui->btn_topbar_close, &QPushButton::clicked, this, &Update::slotClose);
    connect(ui->btn_retry, &QPushButton::clicked, this, &Update::slotRetry);

    connect(rateClock, &RateClock::beat, this, &Update::showRate);

    flow = new UpdateFlow(settings, this);
    connect(flow, &UpdateFlow::downloadProgress, this, &Update::handleDownloadProgress);
    connect(flow, &UpdateFlow::retryPending, this, &Update::handleRetryPending);
    connect(flow, &UpdateFlow::downloadFailed, this, &Update::handleDownloadFailed);
    // Direct: the box must be closed before the sequence goes on.
    connect(flow, &UpdateFlow::unpackFailed, this, &Update::handleUnpackFailed, Qt::DirectConnection);
    connect(flow, &UpdateFlow::installingVersion, this, &Update::handleInstallingVersion);
    connect(flow, &UpdateFlow::installProgress, this, &Update::handleInstallProgress);
    connect(flow, &UpdateFlow::installFailed, this, &Update::handleInstallFailed);
    connect(flow, &UpdateFlow::fileHeld, this, &Update::handleFileHeld);
    connect(flow, &UpdateFlow::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    flow->start();
}

// The worker is left running on purpose: it ends with the process.
Update::~Update()
{
    delete ui;
}

void Update::setRateClock(RateClock *clock)
{
    const bool beating = rateClock->isBeating();
    rateClock->stopBeating();
    disconnect(rateClock, &RateClock::beat, this, &Update::showRate);
    rateClock = clock;
    connect(rateClock, &RateClock::beat, this, &Update::showRate);
    rate.reset();
    if (beating)
        rateClock->startBeating();
}

// The picture is read at the size the screen shows it in device pixels (1290 x 720 at 150 %),
// so that it stays as sharp as at 100 %; scaled up from 860 x 480 it would be blurred. A window
// moved to a screen of another scale reads it again.
void Update::showBackground()
{
    const qreal ratio = devicePixelRatioF();
    if (ratio == backgroundRatio)
        return;
    backgroundRatio = ratio;
    QMovie *movie = backgroundMovie();
    movie->stop(); // so that start() reads the picture again, at this size
    movie->setScaledSize(ui->label_bg->size() * ratio);
    movie->start();
    QPixmap frame = movie->currentPixmap();
    frame.setDevicePixelRatio(ratio);
    ui->label_bg->setPixmap(frame);
}

void Update::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!screenWatched && windowHandle()) {
        screenWatched = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &Update::showBackground);
    }
    // Until shown, the window may not know the screen it opens on.
    showBackground();
}

void Update::handleDownloadProgress(qlonglong bytesRead, qlonglong totalBytes, double progress,
                                    UpdateFlow::Transfer transfer)
{
    noteTransfer(bytesRead, totalBytes, transfer);
    if (transfer == UpdateFlow::Transfer::ChangesOnly)
        slotIncrementalProgress(bytesRead, totalBytes, progress);
    else
        slotProgress(bytesRead, totalBytes, progress);
}

void Update::slotProgress(qlonglong bytesRead, qlonglong totalBytes, double progress)
{
    switch (ProgressDisplay::lookFor(bytesRead, totalBytes, progress)) {
    case ProgressDisplay::Look::Complete:
        handleDownloadComplete();
        break;
    case ProgressDisplay::Look::UnknownSize:
        handleUnknownTotalSize(bytesRead);
        break;
    case ProgressDisplay::Look::KnownProgress:
        handleKnownProgress(bytesRead, totalBytes, progress);
        break;
    }
}

// An animation of a report just before would otherwise pull the bar back when it ends.
void Update::stopBarAnimations()
{
    const auto animations = ui->frame_progress->findChildren<QPropertyAnimation *>();
    for (QPropertyAnimation *animation : animations)
        animation->stop();
}

// Installation reports come many times a second; a style sheet set again is parsed again.
void Update::setBarStyle(const QString &style)
{
    if (ui->frame_progress->styleSheet() != style)
        ui->frame_progress->setStyleSheet(style);
}

// Measured only while the size is known and the download is not complete; a change of the
// way the package travels begins a new measurement.
void Update::noteTransfer(qlonglong bytesRead, qlonglong totalBytes, UpdateFlow::Transfer transfer)
{
    if (totalBytes <= 0 || bytesRead >= totalBytes) {
        clearRate();
        return;
    }
    if (rateTotal != totalBytes || rateTransfer != transfer)
        rate.reset();
    rateTotal = totalBytes;
    rateTransfer = transfer;
    rate.add(rateClock->now(), bytesRead);
    if (!rateClock->isBeating())
        rateClock->startBeating();
}

void Update::showRate()
{
    // A beat still on its way after the measurement ended leaves the status as it is now.
    if (rateTotal < 0)
        return;
    const qint64 now = rateClock->now();
    const QString text = ProgressDisplay::rateText(
            rate.bytesPerSecond(now), rate.secondsLeft(now, rateTotal - rate.lastBytes()));
    ui->label_right->setText(text);
}

void Update::clearRate()
{
    rateClock->stopBeating();
    rate.reset();
    rateTotal = -1;
    ui->label_right->clear();
}

void Update::handleDownloadComplete()
{
    stopBarAnimations();

    QRect bar = ui->frame_progress->geometry();
    bar.setWidth(ui->frame_2->width());
    ui->frame_progress->setGeometry(bar);
    ui->frame_progress->setStyleSheet(ProgressDisplay::completeStyle());
    ui->label_left->setText(ProgressDisplay::completeText());
    taskbar->setProgress(100);
}

void Update::handleUnknownTotalSize(qlonglong bytesRead)
{
    ui->frame_progress->setStyleSheet(ProgressDisplay::unknownSizeStyle());
    QRect bar = ui->frame_progress->geometry();
    bar.setWidth(ProgressDisplay::nextPulseWidth(ui->frame_2->width()));
    ui->frame_progress->setGeometry(bar);
    ui->label_left->setText(ProgressDisplay::unknownSizeText(bytesRead));
    taskbar->setState(TaskbarProgress::State::Indeterminate);
}

void Update::slotIncrementalProgress(qlonglong bytesRead, qlonglong totalBytes, double progress)
{
    if (ProgressDisplay::lookFor(bytesRead, totalBytes, progress) != ProgressDisplay::Look::KnownProgress) {
        slotProgress(bytesRead, totalBytes, progress);
        return;
    }
    const double percent = ProgressDisplay::clampedPercent(progress);
    showKnownProgress(ProgressDisplay::incrementalProgressText(bytesRead, totalBytes, percent), percent);
}

void Update::handleKnownProgress(qlonglong bytesRead, qlonglong totalBytes, double progress)
{
    const double percent = ProgressDisplay::clampedPercent(progress);
    showKnownProgress(ProgressDisplay::knownProgressText(bytesRead, totalBytes, percent), percent);
}

void Update::showKnownProgress(const QString &text, double percent)
{
    ui->label_left->setText(text);
    ui->frame_progress->setStyleSheet(ProgressDisplay::knownProgressStyle());

    // Parented to the bar so that completion can find and stop it; it deletes itself when done.
    auto *animation = new QPropertyAnimation(ui->frame_progress, "geometry", ui->frame_progress);
    animation->setDuration(BarAnimationMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutQuad);
    const QRect from = ui->frame_progress->geometry();
    QRect to = from;
    to.setWidth(ProgressDisplay::knownProgressWidth(ui->frame_2->width(), percent));
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    taskbar->setProgress(percent);
}

void Update::handleRetryPending(const UpdateFailure &failure, int secondsLeft, int tryNumber,
                                int triesPerRound)
{
    ui->btn_retry->hide();
    clearRate();
    ui->frame_progress->setStyleSheet(ProgressDisplay::retryPendingStyle());
    ui->label_left->setText(
            ProgressDisplay::retryPendingText(failure, secondsLeft, tryNumber, triesPerRound));
    taskbar->setState(TaskbarProgress::State::Paused);
}

void Update::handleDownloadFailed(const UpdateFailure &failure)
{
    clearRate();
    ui->frame_progress->setStyleSheet(ProgressDisplay::failedStyle());
    ui->label_left->setText(ProgressDisplay::downloadFailedText(failure));
    ui->btn_retry->show();
    taskbar->setState(TaskbarProgress::State::Error);
}

void Update::handleInstallingVersion(const QString &version)
{
    versionText = ProgressDisplay::versionText(version);
    ui->label_right->setText(versionText);
}

// The bar turns blue again and grows from zero with the unpacked bytes.
void Update::handleInstallProgress(qlonglong unpackedBytes, qlonglong totalBytes)
{
    clearRate();
    ui->label_right->setText(versionText);
    ui->btn_retry->hide();
    stopBarAnimations();
    setBarStyle(ProgressDisplay::knownProgressStyle());
    QRect bar = ui->frame_progress->geometry();
    const double percent = ProgressDisplay::installingPercent(unpackedBytes, totalBytes);
    bar.setWidth(ProgressDisplay::knownProgressWidth(ui->frame_2->width(), percent));
    ui->frame_progress->setGeometry(bar);
    taskbar->setProgress(percent);
    installingText = ProgressDisplay::installingText(unpackedBytes, totalBytes);
    ui->label_left->setText(installingText);
}

void Update::handleFileHeld(const QString &fileName)
{
    if (fileName.isEmpty()) {
        setBarStyle(ProgressDisplay::knownProgressStyle());
        ui->label_left->setText(installingText);
        taskbar->setState(TaskbarProgress::State::Normal);
        return;
    }
    setBarStyle(ProgressDisplay::retryPendingStyle());
    ui->label_left->setText(ProgressDisplay::fileHeldText(fileName));
    taskbar->setState(TaskbarProgress::State::Paused);
}

void Update::handleInstallFailed(const UpdateFailure &failure)
{
    ui->label_right->clear();
    setBarStyle(ProgressDisplay::failedStyle());
    ui->label_left->setText(ProgressDisplay::installFailedText(failure));
    ui->btn_retry->show();
    taskbar->setState(TaskbarProgress::State::Error);
}

void Update::handleUnpackFailed()
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), QStringLiteral("文件解压失败!"),
                    QMessageBox::Ok, this);
    // The framework's own text is English, and the program installs no translation.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.exec();
    // The rest of the sequence still runs; the program ends when it returns.
    QCoreApplication::quit();
}

void Update::slotRetry()
{
    ui->btn_retry->hide();
    if (flow->state() == UpdateFlow::State::InstallFailed) {
        // The installation's own reports show it from its first byte.
        flow->retry();
        return;
    }
    ui->frame_progress->setStyleSheet(ProgressDisplay::knownProgressStyle());
    ui->label_left->setText(ProgressDisplay::reconnectingText());
    taskbar->setState(TaskbarProgress::State::Indeterminate);
    flow->retry();
}

void Update::slotFinished()
{
    flow->scheduleInstall();
}

void Update::slotInstall()
{
    flow->install();
}

void Update::slotClose()
{
    // Quits without waiting for a download still running; it ends with the process. An
    // installation stops first, and the flow's end then quits; the window goes at once, so
    // that the player does not wait for that.
    if (closing)
        return;
    if (flow->close()) {
        QCoreApplication::quit();
        return;
    }
    closing = true;
    hide();
}

bool Update::bringForward()
{
    if (closing)
        return false;
    showNormal();
    raise();
    activateWindow();
    return true;
}

// The window is never closed behind the flow's back: the taskbar's close is the close button's.
void Update::closeEvent(QCloseEvent *event)
{
    event->ignore();
    slotClose();
}

// The keyboard does what the buttons do: Escape is the close button's, Enter presses Retry
// while it shows (Tab gives it the focus, and Space then presses it too). The close button
// takes no focus, so no Space ever closes the window unseen.
void Update::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        ui->btn_topbar_close->click();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (ui->btn_retry->isVisible()) {
            ui->btn_retry->click();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void Update::mousePressEvent(QMouseEvent *event)
{
    const QPoint cursor = mapFromGlobal(QCursor::pos());
    if (ui->btn_topbar_close->geometry().contains(cursor))
        return;
    if (event->button() == Qt::LeftButton)
        dragOffset = pos() - event->globalPos();
}

void Update::mouseMoveEvent(QMouseEvent *event)
{
    move(event->globalPos() + dragOffset);
}
