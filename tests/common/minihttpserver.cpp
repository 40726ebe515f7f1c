#include "minihttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

QByteArray head(const MiniHttpServer::Response &response)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + reasonPhrase(response.status) + "\r\n";
    if (response.framing == MiniHttpServer::Framing::ContentLength)
        text += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    else if (response.framing == MiniHttpServer::Framing::Chunked)
        text += "Transfer-Encoding: chunked\r\n";
    for (const auto &header : response.headers)
        text += header.first + ": " + header.second + "\r\n";
    text += "Connection: close\r\n\r\n";
    return text;
}

// The body as it goes on the wire, one entry per piece sent; a dropped connection cuts it short
// in the middle of a piece (and of its chunk).
QList<QByteArray> bodyPieces(const MiniHttpServer::Response &response)
{
    const QByteArray &body = response.body;
    const bool chunked = response.framing == MiniHttpServer::Framing::Chunked;
    const bool dropping = response.dropAfter >= 0 && response.dropAfter < body.size();
    const int size = response.pieceSize > 0 ? response.pieceSize : qMax(body.size(), 1);

    QList<QByteArray> pieces;
    for (int offset = 0; offset < body.size(); offset += size) {
        const QByteArray piece = body.mid(offset, size);
        const int sent = dropping ? int(qMin<qint64>(piece.size(), response.dropAfter - offset))
                                  : piece.size();
        QByteArray wire;
        if (chunked)
            wire = QByteArray::number(piece.size(), 16) + "\r\n";
        wire += piece.left(sent);
        if (sent < piece.size()) {
            pieces.append(wire);
            return pieces;
        }
        if (chunked)
            wire += "\r\n";
        pieces.append(wire);
    }
    if (chunked && !dropping)
        pieces.append("0\r\n\r\n");
    return pieces;
}

// Writes the pieces one by one with the response's pause before each, then closes the
// connection once everything written has gone out.
void sendPieces(QTcpSocket *socket, QList<QByteArray> pieces, int intervalMs)
{
    if (intervalMs <= 0) {
        for (const QByteArray &piece : pieces)
            socket->write(piece);
        socket->disconnectFromHost();
        return;
    }
    auto remaining = std::make_shared<QList<QByteArray>>(std::move(pieces));
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, remaining] {
        if (remaining->isEmpty()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(remaining->takeFirst());
    });
    timer->start(intervalMs);
}

} // namespace

MiniHttpServer::Response MiniHttpServer::ok(const QByteArray &body, Framing framing)
{
    Response response;
    response.body = body;
    response.framing = framing;
    return response;
}

MiniHttpServer::Response MiniHttpServer::status(int code, const QByteArray &body)
{
    Response response;
    response.status = code;
    response.body = body;
    return response;
}

MiniHttpServer::Response MiniHttpServer::redirect(int code, const QByteArray &location)
{
    Response response;
    response.status = code;
    response.body = "<html><body>Moved to " + location + "</body></html>";
    response.headers.append({ "Location", location });
    return response;
}

MiniHttpServer::MiniHttpServer(QObject *parent)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, 0);
}

void MiniHttpServer::setResponse(const QString &path, const Response &response)
{
    responses.insert(path, response);
}

QUrl MiniHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

MiniHttpServer::Response MiniHttpServer::responseFor(const QString &path) const
{
    return responses.value(path, status(404, "<html><body>Not found</body></html>"));
}

void MiniHttpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(socketDescriptor);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    auto received = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, received] {
        if (received->contains("\r\n\r\n"))
            return; // one request per connection; anything after it is ignored
        *received += socket->readAll();
        if (!received->contains("\r\n\r\n"))
            return;
        const QList<QByteArray> requestLine = received->left(received->indexOf("\r\n")).split(' ');
        const QString path = QUrl(QString::fromLatin1(requestLine.value(1))).path();
        requests.append(path);

        const Response response = responseFor(path);
        socket->write(head(response));
        sendPieces(socket, bodyPieces(response), response.pieceIntervalMs);
    });
}
