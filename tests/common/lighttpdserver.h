#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real lighttpd from the system, serving a folder on 127.0.0.1 at a free port, for tests of
// what it answers that other servers do not: a request for many ranges gets a multipart body
// of the first 10 only. Its configuration, pid and logs stay in a folder of its own; it stops
// when the object goes.
class LighttpdServer
{
public:
    LighttpdServer();
    ~LighttpdServer();

    bool start(const QString &root);
    void stop();

    quint16 port() const { return listenPort; }
    QString url(const QString &path) const;
    QString errorString() const { return error; }

    // One line per request served, "<status> <body bytes sent> "<range header>"", oldest
    // first; complete once the server has stopped (it writes its log out in batches).
    QStringList accessLog() const;

    static QString program();

private:
    bool writeConfiguration(const QString &root);

    QTemporaryDir folder;
    QProcess process;
    quint16 listenPort = 0;
    QByteArray identity; // answered at /<identity>, drawn for each start
    QString error;
};
