#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real Apache httpd from the system, serving a folder on 127.0.0.1 at a free port, for tests of
// what it answers that other servers do not (a weak ETag and a Last-Modified equal to the
// answer's Date for a file younger than a second). Its configuration, pid and logs stay in a
// folder of its own; it stops when the object goes. Run as root it serves as www-data, so the
// folder it serves and the folders above it must be readable by everybody.
class ApacheServer
{
public:
    ApacheServer();
    ~ApacheServer();

    bool start(const QString &root);
    void stop();

    quint16 port() const { return listenPort; }
    QString url(const QString &path) const;
    QString errorString() const { return error; }

    // One line per request: "<status> <body bytes> "<Range>" "<If-Range>" "<ETag sent>"".
    QStringList accessLog() const;

    static QString program();

private:
    bool writeConfiguration(const QString &root);

    QTemporaryDir folder;
    QProcess process;
    quint16 listenPort = 0;
    QByteArray identity;
    QString error;
};
