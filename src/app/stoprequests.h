#pragma once

#include <QObject>

class QSocketNotifier;

// A request from outside to end the program, as a player's close: on Unix the signals a session
// or a launcher ends a program with (SIGTERM, SIGINT, SIGHUP), taken on the event loop's
// thread. Windows sends a window its close instead, which the window takes as its close button.
class StopRequests : public QObject
{
    Q_OBJECT

public:
    explicit StopRequests(QObject *parent = nullptr);
    ~StopRequests() override;

signals:
    void requested();

private:
    QSocketNotifier *notifier = nullptr;
};
