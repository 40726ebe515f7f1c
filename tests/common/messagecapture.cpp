#include "messagecapture.h"

#include <QMutexLocker>

namespace {

MessageCapture *activeCapture = nullptr;

} // namespace

MessageCapture::MessageCapture()
{
    Q_ASSERT(!activeCapture);
    activeCapture = this;
    clock.start();
    previous = qInstallMessageHandler(&MessageCapture::handle);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
    activeCapture = nullptr;
}

QStringList MessageCapture::debugLines() const
{
    QMutexLocker locker(&mutex);
    return lines;
}

QList<qint64> MessageCapture::debugLineTimes() const
{
    QMutexLocker locker(&mutex);
    return times;
}

void MessageCapture::clear()
{
    QMutexLocker locker(&mutex);
    lines.clear();
    times.clear();
}

void MessageCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    MessageCapture *capture = activeCapture;
    if (!capture)
        return;
    if (type != QtDebugMsg) {
        if (capture->previous)
            capture->previous(type, context, text);
        return;
    }
    QMutexLocker locker(&capture->mutex);
    capture->lines.append(text);
    capture->times.append(capture->clock.elapsed());
}
