/*
 * Serves a folder over HTTP for tests through one interface with two backends: the in-process
 * RangeFileServer on Windows, nginx elsewhere. start creates the backend and is the only place
 * here that reads trickledPath and rangesRefused, so both must be set before it. Until then the
 * port is 0 and the log is empty.
 */
#include "releaseserver.h"

#include "nginxserver.h"
#include "rangefileserver.h"

ReleaseServer::ReleaseServer() = default;

ReleaseServer::~ReleaseServer() = default;

#ifdef Q_OS_WIN
bool ReleaseServer::available()
{
    return true;
}

bool ReleaseServer::start(const QString &folder)
{
    server = std::make_unique<RangeFileServer>();
    server->setFolder(folder);
    if (!trickledPath.isEmpty())
        server->setPathRate(trickledPath, 1024);
    server->setRangeSupport(!rangesRefused);
    return server->isListening();
}

quint16 ReleaseServer::port() const
{
    return server ? server->serverPort() : 0;
}

QString ReleaseServer::url(const QString &path) const
{
    // Nothing separates port and path, so path must begin with a slash.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

QString ReleaseServer::errorString() const
{
    return server ? server->errorString() : QStringLiteral("not started");
}

QStringList ReleaseServer::accessLog() const
{
    QStringList lines;
    if (!server)
        return lines;
    for (const RangeFileServer::Request &request : server->requests()) {
        // A line reads 206 100 "bytes=0-99" /a, with a dash when no range was asked. bodyBytesSent
        // relies on the byte count being the second field.
        lines << QStringLiteral("%1 %2 \"%3\" %4")
                         .arg(request.status)
                         .arg(request.bodyBytes)
                         .arg(request.range.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(request.range),
                              request.path);
    }
    return lines;
}
#else
bool ReleaseServer::available()
{
    return !NginxServer::program().isEmpty();
}

bool ReleaseServer::start(const QString &folder)
{
    nginx = std::make_unique<NginxServer>();
    QString directives;
    if (!trickledPath.isEmpty())
        directives += QStringLiteral("location = %1 { limit_rate 1k; }\n").arg(trickledPath);
    // With max_ranges at 0 nginx ignores Range and sends the whole file.
    if (rangesRefused)
        directives += QStringLiteral("max_ranges 0;\n");
    nginx->setServerDirectives(directives);
    return nginx->start(folder);
}

quint16 ReleaseServer::port() const
{
    return nginx ? nginx->port() : 0;
}

QString ReleaseServer::url(const QString &path) const
{
    return nginx ? nginx->url(path) : QString();
}

QString ReleaseServer::errorString() const
{
    return nginx ? nginx->errorString() : QStringLiteral("not started");
}

QStringList ReleaseServer::accessLog() const
{
    return nginx ? nginx->accessLog() : QStringList();
}
#endif

qint64 ReleaseServer::bodyBytesSent() const
{
    qint64 sent = 0;
    // Sections count from 0, so this is the second field; one that is not a number adds 0.
    for (const QString &line : accessLog())
        sent += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    return sent;
}
