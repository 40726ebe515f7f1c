#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

// An HTTP/1.1 server for tests, listening on 127.0.0.1 at a free port. It answers each GET with
// the canned response set for the request's path (404 for any other path), one response per
// connection, and can misbehave on purpose: no declared length, a length of 0, a connection
// dropped in the middle of the body, a body trickled out in pieces. It lives on the thread
// that created it, so that thread must run its event loop while a client talks to it.
class MiniHttpServer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Framing {
        ContentLength,  // "Content-Length: <size of body>"
        CloseDelimited, // no length: the body ends when the connection closes
        Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        Framing framing = Framing::ContentLength;
        QList<QPair<QByteArray, QByteArray>> headers; // extra header lines, e.g. Location
        qint64 dropAfter = -1;   // >= 0: close the connection after this many body bytes
        int pieceSize = 0;       // > 0: send the body in pieces of this many bytes ...
        int pieceIntervalMs = 0; // ... with this pause before each piece
    };

    static Response ok(const QByteArray &body, Framing framing = Framing::ContentLength);
    static Response status(int code, const QByteArray &body = QByteArray());
    static Response redirect(int code, const QByteArray &location);

    explicit MiniHttpServer(QObject *parent = nullptr);

    void setResponse(const QString &path, const Response &response);

    // http://127.0.0.1:<port><path>
    QUrl url(const QString &path) const;

    // The paths of all requests received so far, in order of arrival.
    QStringList requestedPaths() const { return requests; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Response responseFor(const QString &path) const;

    QHash<QString, Response> responses;
    QStringList requests;
};
