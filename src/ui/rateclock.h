#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// What the window's speed display runs on: the time of each progress report, and a beat once a
// second while a transfer is measured, at which the speed is shown again. A test gives the
// window one it drives itself.
class RateClock : public QObject
{
    Q_OBJECT

public:
    static constexpr int BeatIntervalMs = 1000;

    explicit RateClock(QObject *parent = nullptr);

    // Milliseconds from an arbitrary start.
    virtual qint64 now() const;
    virtual void startBeating();
    virtual void stopBeating();
    virtual bool isBeating() const;

signals:
    void beat();

private:
    QElapsedTimer elapsed;
    QTimer beatTimer;
};
