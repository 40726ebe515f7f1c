#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// An HTTP/1.1 server for tests, listening on 127.0.0.1 at a free port. It answers each GET with
// the canned response set for the request's path (404 for any other path), one response per
// connection, and can misbehave on purpose: no declared length, a length of 0, a connection
// dropped in the middle of the body, a body trickled out in pieces, and the faults below.
//
// A response made with resumable() behaves like a static file server: it announces
// "Accept-Ranges: bytes" and an ETag, answers "Range: bytes=N-" (or "bytes=N-M") with
// "206 Partial Content" and a Content-Range, a range starting past the end with
// "416 Range Not Satisfiable", and honours If-Range (a validator that no longer matches gets
// the whole body with 200).
//
// It knows no suffix ranges ("Range: bytes=-N", how the updater reads a package's directory
// before downloading it): such a request gets the response whole, without its faults, and is
// listed apart, so that faults, requests() and the bytes sent describe the download alone. So
// is a request for a package's chunk index (a path ending in ".index"), which a whole download
// sends beside itself.
//
// It lives on the thread that created it, so that thread must run its event loop while a client
// talks to it.
class MiniHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Framing {
        ContentLength,  // "Content-Length: <size of body>"
        CloseDelimited, // no length: the body ends when the connection closes
        Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
    };

    // Something going wrong at an offset into the whole body (also when only a range of it is
    // served). Each fault strikes once, in the first response it applies to, and is then used
    // up: a client that tries again gets further.
    struct Fault
    {
        enum Kind {
            Drop,            // the connection closes once the body has reached the offset
            Stall,           // sending stops at the offset; the connection stays open
            ChangeValidator, // as Drop, and the ETag and Last-Modified change, as for a new file
            Unavailable,     // the first request starting at the offset or beyond gets a 503
        };
        Kind kind = Drop;
        qint64 offset = 0;
        QByteArray retryAfter; // with Unavailable: the Retry-After value, none when empty

        static Fault drop(qint64 offset) { return { Drop, offset, {} }; }
        static Fault stall(qint64 offset) { return { Stall, offset, {} }; }
        static Fault changeValidator(qint64 offset) { return { ChangeValidator, offset, {} }; }
        static Fault unavailable(qint64 offset, const QByteArray &retryAfter = QByteArray())
        {
            return { Unavailable, offset, retryAfter };
        }
    };

    using Header = QPair<QByteArray, QByteArray>;

    struct Response
    {
        int status = 200;
        QByteArray body;
        Framing framing = Framing::ContentLength;
        QList<Header> headers;   // extra header lines, e.g. Location or Retry-After
        qint64 dropAfter = -1;   // >= 0: every response closes the connection at this offset
        int pieceSize = 0;       // > 0: send the body in pieces of this many bytes ...
        int pieceIntervalMs = 0; // ... with this pause before each piece
        bool acceptRanges = false; // Range and If-Range honoured (resumable() sets it)
        QByteArray etag;           // sent as ETag when not empty
        QByteArray lastModified;   // sent as Last-Modified when not empty
        QList<Fault> faults;
    };

    static Response ok(const QByteArray &body, Framing framing = Framing::ContentLength);
    // A 200 with the body, "Accept-Ranges: bytes" and an ETag: a server a download can resume from.
    static Response resumable(const QByteArray &body, Framing framing = Framing::ContentLength);
    static Response status(int code, const QByteArray &body = QByteArray());
    static Response redirect(int code, const QByteArray &location);

    struct Request
    {
        QString path;
        QByteArray range;   // the Range header, empty when none was sent
        QByteArray ifRange; // the If-Range header, empty when none was sent
        QHash<QByteArray, QByteArray> headers; // every header, by its name in lower case
    };

    // Listens at port, or at a free one when port is 0 (isListening() tells whether it could).
    explicit MiniHttpServer(QObject *parent = nullptr, quint16 port = 0);

    void setResponse(const QString &path, const Response &response);

    // http://127.0.0.1:<port><path>
    QUrl url(const QString &path) const;

    // All requests received so far, in order of arrival.
    QList<Request> requests() const { return received; }
    QStringList requestedPaths() const;
    // The requests for a suffix range, and those for a chunk index, which are not in requests().
    QList<Request> suffixRangeRequests() const { return suffixRequests; }
    QList<Request> indexRequests() const { return indexes; }

    // Body bytes handed to clients so far, over all paths: no headers, no chunk framing.
    qint64 bodyBytesSent() const { return bodyBytes; }

signals:
    // A request has arrived; it is answered once the receivers have returned (a test may set
    // another response for the requests that follow).
    void requestReceived(const MiniHttpServer::Request &request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    // One write to a client: what goes on the wire, and how much of it is body.
    struct Piece
    {
        QByteArray wire;
        qint64 bodyBytes = 0;
    };
    struct Answer;
    Answer answer(const Request &request);
    static void serveRange(const Request &request, const Response &response, Answer &answer);
    static bool takeUnavailable(Response &response, Answer &answer);
    static void takeBodyFault(Response &response, Answer &answer);
    static QByteArray head(const Answer &answer);
    static QList<Piece> bodyPieces(const Answer &answer);
    void sendPieces(QTcpSocket *socket, QList<Piece> pieces, int intervalMs, bool stall);
    void answerBeside(QTcpSocket *socket, const Request &request);

    QHash<QString, Response> responses;
    QList<Request> received;
    QList<Request> suffixRequests;
    QList<Request> indexes;
    qint64 bodyBytes = 0;
};
