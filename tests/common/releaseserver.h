#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class NginxServer;
class RangeFileServer;

// Serves a release folder (a package, its index, signatures, key lists) on 127.0.0.1 as the
// vendor's host does, for the tests of updates against a real web server: nginx from the
// system. A test of the Windows build under wine can neither start nginx nor wait for it;
// there the in-process range server serves the folder instead, as nginx does what these tests
// ask of it: single and multipart ranges under a strong ETag, a new validator for a file that
// changed on the disk, 404 for one that is gone, a path trickled at nginx's limit_rate, no
// ranges at all as with max_ranges 0, and a log of what it sent in the format of nginx's.
class ReleaseServer
{
public:
    ReleaseServer();
    ~ReleaseServer();

    // Whether it can be had here (nginx is installed, or the stand-in serves).
    static bool available();

    // Before start(): the answers for this path at 1 KiB a second, from their first byte.
    void setTrickledPath(const QString &path) { trickledPath = path; }
    // Before start(): every request answered with the whole file, Range or not.
    void setRangesRefused(bool refused) { rangesRefused = refused; }

    // Serves folder, as it is on the disk at each request; false, with errorString(), when
    // the server does not start.
    bool start(const QString &folder);

    quint16 port() const;
    QString url(const QString &path) const;
    QString errorString() const;

    // One line per request answered, oldest first: "<status> <body bytes sent> "<Range>" <path>",
    // the body bytes with the part headers of a multipart answer, "-" for no Range.
    QStringList accessLog() const;
    // The body bytes of every answer so far.
    qint64 bodyBytesSent() const;

private:
    QString trickledPath;
    bool rangesRefused = false;
#ifdef Q_OS_WIN
    std::unique_ptr<RangeFileServer> server;
#else
    std::unique_ptr<NginxServer> nginx;
#endif
};
