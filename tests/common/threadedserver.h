#pragma once

#include <QThread>

class QObject;

// Runs a test's server on a thread of its own for as long as this lives, then moves it back to
// the thread that made it. On Windows a server that keeps the test's thread busy holds back every
// queued signal of the code under test until it has sent its answer.
class ThreadedServer
{
public:
    explicit ThreadedServer(QObject &server);
    ~ThreadedServer();
    ThreadedServer(const ThreadedServer &) = delete;
    ThreadedServer &operator=(const ThreadedServer &) = delete;

private:
    QObject &server;
    QThread *home;
    QThread thread;
};
