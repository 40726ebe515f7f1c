#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Test fixture: while it lives, every debug line of the process is recorded (and still
// printed). Lines may come from any thread.
class DebugLog
{
public:
    DebugLog()
    {
        instance = this;
        previousHandler = qInstallMessageHandler(&DebugLog::record);
    }
    ~DebugLog()
    {
        qInstallMessageHandler(previousHandler);
        instance = nullptr;
    }
    DebugLog(const DebugLog &) = delete;
    DebugLog &operator=(const DebugLog &) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&mutex);
        return recorded;
    }
    bool contains(const QString &line) const { return lines().contains(line); }
    void clear()
    {
        QMutexLocker locker(&mutex);
        recorded.clear();
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (DebugLog *log = instance) {
            if (type == QtDebugMsg) {
                QMutexLocker locker(&log->mutex);
                log->recorded.append(message);
            }
            if (log->previousHandler)
                log->previousHandler(type, context, message);
        }
    }

    static inline DebugLog *instance = nullptr;
    QtMessageHandler previousHandler = nullptr;
    mutable QMutex mutex;
    QStringList recorded;
};
