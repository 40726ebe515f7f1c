#include "threadedserver.h"

#include <QMetaObject>

ThreadedServer::ThreadedServer(QObject &server)
    : server(server)
    , home(server.thread())
{
    thread.start();
    server.moveToThread(&thread);
}

ThreadedServer::~ThreadedServer()
{
    QThread *const back = home;
    QObject *const moved = &server;
    // Only the thread an object lives on may move it.
    QMetaObject::invokeMethod(moved, [moved, back] { moved->moveToThread(back); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}
