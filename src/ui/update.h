#pragma once

#include "app/updatesettings.h"

#include <QPoint>
#include <QWidget>

class Download;
class QMouseEvent;
namespace Ui {
class UpdateClass;
}

// The updater's only window: frameless, with a background picture, a close button,
// a status line and a progress track. Its constructor starts the download; the end of
// the download leads to the installation and then to the end of the program.
class Update : public QWidget
{
    Q_OBJECT

public:
    explicit Update(QWidget *parent = nullptr);
    explicit Update(const UpdateSettings &updateSettings, QWidget *parent = nullptr);
    ~Update() override;

public slots:
    void slotProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void handleDownloadComplete();
    void handleUnknownTotalSize(qlonglong bytesRead);
    void handleKnownProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void slotFinished();
    void slotInstall();
    void slotClose();
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint dragOffset;
    Download *downloadWorker = nullptr;
    Ui::UpdateClass *ui = nullptr;
    UpdateSettings settings;
};
