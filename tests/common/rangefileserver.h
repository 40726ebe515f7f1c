#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QUrl>

// A static file server for tests, on 127.0.0.1 at a free port: GET of a path answers with the
// file's bytes, single and multiple Range requests (multipart/byteranges) included, with an
// ETag and Last-Modified validator honoured in If-Range and If-Match, on kept-alive
// connections. It answers a request for several ranges as the hosts seen in the wild do (a
// multipart body with CRLF or bare LF lines, the first range only, the whole file, 501, 416,
// 400), and can misbehave on purpose: ignore Range or If-Range, send no validator or a stale
// one, replace the file after a number of requests, fail a request, drop its connection, or
// answer with bytes nobody asked for. It counts the body bytes it writes and can limit its
// rate, per connection, for all of them or for one path. It lives on the thread that created
// it, so that thread must run its event loop while a client talks to it. Qt alone: it serves
// the tests of the Windows build under wine too.
class RangeFileServer : public QTcpServer
{
    Q_OBJECT

public:
    // FreshFile: as a server answers for a file changed within the second of its answer (Apache):
    // a weak ETag and a Last-Modified equal to the answer's Date, both taken in If-Range.
    enum class Validator { ETag, WeakETag, LastModified, FreshFile, None };

    // The answer to a request for several ranges.
    enum class SeveralRanges { Multipart, MultipartBareLf, FirstRangeOnly, WholeFile,
                               NotImplemented501, Unsatisfiable416, BadRequest400 };

    struct Fault
    {
        int status = 0;        // > 0: answer with this status and an empty body instead
        qint64 dropAfter = -1;  // >= 0: close the connection after this many body bytes
        qint64 stallAfter = -1; // >= 0: send nothing more after this many body bytes
        bool withoutLength = false; // no Content-Length: the body ends where the connection closes
        // >= 0: a 206 with this Content-Range and this many zero bytes, whatever was asked
        qint64 zeros = -1;
        QByteArray contentRange = {};
        bool byteZero = false;  // a 206 of the file's first byte, whatever was asked
        bool wholeAsPart = false; // a 206 of the whole file (bytes 0-), whatever was asked
        bool firstByteOnly = false; // a 206 of the first byte asked for only
        qint64 shift = 0;       // the bytes served start this many bytes after those asked for
        // >= 0: a multipart answer carries one more part, these bytes at this offset
        qint64 extraPartOffset = -1;
        QByteArray extraPartBytes = {};
    };

    struct Request
    {
        QString path;
        QByteArray range;
        QByteArray ifRange;
        int status = 0;
        int parts = 0; // ranges served
        qint64 fileBytes = 0; // bytes of the file written in the answer
        qint64 bodyBytes = 0; // every body byte written in the answer, part headers included
    };

    explicit RangeFileServer(QObject *parent = nullptr);

    void setFile(const QString &path, const QByteArray &content);
    // Serves the files below folder as they are on the disk at each request, as a web server
    // does: a file whose size or modification time changed since is a new version with a new
    // validator; one that is gone is not found.
    void setFolder(const QString &folder) { servedFolder = folder; }
    // From the request after the first `count` requests on, the file at path has new content
    // and a new validator.
    void replaceFileAfter(int count, const QString &path, const QByteArray &content);

    void setRangeSupport(bool supported) { rangeSupport = supported; }
    void setSeveralRanges(SeveralRanges behaviour) { severalRanges = behaviour; }
    void setMultipartSupport(bool supported)
    {
        severalRanges = supported ? SeveralRanges::Multipart : SeveralRanges::FirstRangeOnly;
    }
    // A multipart answer carries at most this many parts, the first ranges asked, as lighttpd's
    // carry 10; 0: every range asked.
    void setMaximumParts(int count) { maximumParts = count; }
    void setValidator(Validator kind) { validator = kind; }
    // A replaced file keeps the validator of the first version, as a cache that went stale.
    void setStaleValidator(bool stale) { staleValidator = stale; }
    // Ranges are served whatever If-Range says.
    void setIgnoreIfRange(bool ignore) { ignoreIfRange = ignore; }
    // Body bytes per second, for each connection (as nginx's limit_rate) or shared by all of
    // them (as a line is); 0: as fast as it goes.
    enum class RateScope { PerConnection, Shared };
    void setRate(qint64 bytesPerSecond, RateScope scope = RateScope::PerConnection)
    {
        rate = bytesPerSecond;
        rateScope = scope;
    }
    // The answers for one path alone at this many body bytes per second, on each connection
    // and from their first byte (as nginx's limit_rate in a location of its own).
    void setPathRate(const QString &path, qint64 bytesPerSecond) { pathRates.insert(path, bytesPerSecond); }

    // Spends bytes at a rate: what may be sent now, at most a slice ahead.
    struct Pace
    {
        qint64 credit = 0;
        QElapsedTimer clock;
        qint64 available(qint64 rate, qint64 burst);
    };
    // Requests beside the download get no number: for a suffix range (how the updater reads a
    // package's end before it downloads the package), for a chunk index and for a delta
    // description (paths ending in ".index" and ".deltas"), whichever arrives first. Faults and
    // replacements count the other requests only, and never strike them.
    void setBesideRequestsUnnumbered(bool unnumbered) { besideRequestsUnnumbered = unnumbered; }
    // The request with this number (counting from 1) fails as the fault says ...
    void setFault(int request, const Fault &fault) { faults.insert(request, fault); }
    // ... or this one and every later one.
    void setFaultFrom(int request, const Fault &fault) { lastingFault = fault; lastingFrom = request; }

    QUrl url(const QString &path) const;

    QList<Request> requests() const { return log; }
    // Body bytes written: everything after the response headers, delimiters included ...
    qint64 bodyBytesSent() const { return bodyBytes; }
    // ... and those of them that were bytes of a file.
    qint64 fileBytesSent() const { return fileBytes; }
    void resetCounters();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    friend class RangeFileConnection;

    struct File
    {
        QByteArray content;
        int version = 0;
        int validatorVersion = 0;
        QByteArray validatorHash; // of the content its validator names
    };
    struct Replacement
    {
        int after = 0;
        QString path;
        QByteArray content;
    };

    QByteArray respond(const QByteArray &method, const QString &path,
                       const QHash<QByteArray, QByteArray> &headers, QList<QByteArray> *body,
                       QList<bool> *bodyIsFile, Fault *fault);
    void readFromFolder(const QString &path);
    QByteArray etagOf(const File &file) const;
    QByteArray lastModifiedOf(const File &file) const;
    QByteArray validatorHeaders(const File &file) const;

    QHash<QString, File> files;
    QString servedFolder;
    QHash<QString, QPair<qint64, QDateTime>> servedStamps; // size and time of each file read from it
    QList<Replacement> replacements;
    QHash<int, Fault> faults;
    QList<Request> log;
    bool rangeSupport = true;
    bool besideRequestsUnnumbered = false;
    int unnumberedRequests = 0;
    SeveralRanges severalRanges = SeveralRanges::Multipart;
    int maximumParts = 0;
    bool staleValidator = false;
    bool ignoreIfRange = false;
    qint64 rate = 0;
    RateScope rateScope = RateScope::PerConnection;
    QHash<QString, qint64> pathRates;
    Pace sharedPace;
    Fault lastingFault;
    int lastingFrom = 0;
    Validator validator = Validator::ETag;
    qint64 bodyBytes = 0;
    qint64 fileBytes = 0;
    int nextVersion = 1;
};
