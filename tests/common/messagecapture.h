#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Records the text of every qDebug() line written while it exists, from any thread, in the order
// written; other message types are passed on to the handler that was installed before.
// One capture at a time; the previous handler comes back when the capture is destroyed.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList debugLines() const;
    // When each of debugLines() was written, in milliseconds since the capture began.
    QList<qint64> debugLineTimes() const;
    void clear();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex mutex;
    QStringList lines;
    QList<qint64> times;
    QElapsedTimer clock;
    QtMessageHandler previous = nullptr;
};
