#include "workerthread.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

bool runToEnd(QThread &worker, int milliseconds)
{
    worker.start();
    QDeadlineTimer deadline(milliseconds);
    while (!worker.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return worker.wait(deadline);
}
