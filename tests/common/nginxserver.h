#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real nginx from the system, serving a folder on 127.0.0.1 at a free port, for tests that
// need a real web server (Range, multipart, validators). Everything it writes (configuration,
// pid, logs, temporary files) stays in a folder of its own; it stops when the object goes,
// on every way out of a test.
class NginxServer
{
public:
    NginxServer();
    ~NginxServer();

    // Extra directives for the server block, e.g. "limit_rate 10m;".
    void setServerDirectives(const QString &directives) { extraDirectives = directives; }
    // Serves the same folder, with the same directives, over TLS at a port of its own
    // (httpsUrl), offering HTTP/2 and HTTP/1.1 in the handshake (or HTTP/1.1 alone), with this
    // certificate and key (PEM files).
    enum class Http2 { Offered, NotOffered };
    void setTls(const QString &certificatePath, const QString &keyPath, Http2 http2 = Http2::Offered)
    {
        certificate = certificatePath;
        key = keyPath;
        offersHttp2 = http2 == Http2::Offered;
    }

    // Starts serving root on a free port; false (with errorString()) when nginx is missing or
    // does not start. What answers at the port is checked to be this nginx.
    bool start(const QString &root);
    void stop();

    quint16 port() const { return listenPort; }
    QString url(const QString &path) const;
    QString httpsUrl(const QString &path) const;
    QString errorString() const { return error; }

    // One line per request served, "<status> <body bytes sent> "<range header>" <path>",
    // oldest first ...
    QStringList accessLog() const;
    // ... and "<protocol> "<range header>" <path>" ("HTTP/1.1", "HTTP/2.0").
    QStringList protocolLog() const;

    static QString program();

private:
    bool writeConfiguration(const QString &root);
    QStringList logLines(const QString &name) const;

    QTemporaryDir folder;
    QProcess process;
    QString extraDirectives;
    QString certificate;
    QString key;
    bool offersHttp2 = true;
    quint16 listenPort = 0;
    quint16 tlsPort = 0;
    QByteArray identity; // answered at /<identity>, drawn for each start
    QString error;
};
