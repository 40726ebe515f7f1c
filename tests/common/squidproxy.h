#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real Squid from the system as a forward proxy on 127.0.0.1 at a free port, for tests of what
// a cache between the vendor and the player does: Debian's caching rules (heuristic freshness,
// "refresh_pattern . 0 20% 4320", so that a file modified days ago stays fresh for a day), a
// memory cache, and its configuration, pid and logs in a folder of its own; it stops when the
// object goes. The network layer never sends a request for a loopback address through a proxy,
// so the proxy resolves the host names a test adds (to 127.0.0.1) from a hosts file of its own.
class SquidProxy
{
public:
    SquidProxy();
    ~SquidProxy();

    // Answers larger than this pass through uncached (before start()).
    void setMaximumObjectSize(qint64 bytes) { maximumObjectSize = bytes; }
    // A host name the proxy resolves to 127.0.0.1 (before start()).
    void addHost(const QString &name) { hosts += name; }

    // False (with errorString()) when squid is missing or does not start. What answers at the
    // port is checked to be this squid.
    bool start();
    void stop();

    quint16 port() const { return listenPort; }
    // "http://127.0.0.1:<port>", as http_proxy takes it.
    QByteArray proxyUrl() const;
    QString errorString() const { return error; }

    // One line per request, oldest first: "<cache result>/<status> <method> <URL> "<Range>"
    // "<Cache-Control>" "<Pragma>"" (a header not sent is "-").
    QStringList accessLog() const;

    static QString program();

private:
    bool writeConfiguration();
    bool answersWithItsName() const;

    QTemporaryDir folder;
    QProcess process;
    qint64 maximumObjectSize = 64 * 1024 * 1024;
    QStringList hosts;
    quint16 listenPort = 0;
    QByteArray identity; // squid's visible host name, in the Via of every answer
    QString error;
};
