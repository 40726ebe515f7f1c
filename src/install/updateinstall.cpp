#include "ui/update.h"

#include "download/download.h"

#include <QTimer>

void Update::slotFinished()
{
    downloadWorker->quit();
    QTimer::singleShot(500, Qt::PreciseTimer, [this] { slotInstall(); });
}

void Update::slotInstall()
{
    // The installation steps are being written; until then a finished download ends here.
}
