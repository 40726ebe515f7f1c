#include "minihttpserver.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

using Header = QPair<QByteArray, QByteArray>;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// One write to the socket: what goes on the wire, and how much of it is body.
struct Piece
{
    QByteArray wire;
    qint64 bodyBytes = 0;
};

struct ByteRange
{
    qint64 first = -1;
    qint64 last = -1; // -1: to the end
};

ByteRange parseRange(const QByteArray &header)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return {};
    const QString last = match.captured(2);
    return { match.captured(1).toLongLong(), last.isEmpty() ? -1 : last.toLongLong() };
}

bool validatorMatches(const QByteArray &ifRange, const MiniHttpServer::Response &response)
{
    if (ifRange.isEmpty())
        return true;
    return (!response.etag.isEmpty() && ifRange == response.etag)
            || (!response.lastModified.isEmpty() && ifRange == response.lastModified);
}

// The validators of a file that has just been replaced by another one.
void changeValidators(MiniHttpServer::Response &response)
{
    if (response.etag.size() >= 2 && response.etag.endsWith('"'))
        response.etag.insert(response.etag.size() - 1, "+");
    else if (!response.etag.isEmpty())
        response.etag += '+';
    if (!response.lastModified.isEmpty()) {
        const QString format = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");
        QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(response.lastModified), format);
        time.setTimeSpec(Qt::UTC);
        response.lastModified = QLocale::c().toString(time.addSecs(3600), format).toLatin1();
    }
}

// Writes the pieces one by one with the given pause before each, then closes the connection
// once everything written has gone out, or leaves it open when the answer stalls.
void sendPieces(QTcpSocket *socket, QList<Piece> pieces, int intervalMs, bool stall,
                qint64 *bodyBytesSent)
{
    auto write = [socket, bodyBytesSent](const Piece &piece) {
        socket->write(piece.wire);
        *bodyBytesSent += piece.bodyBytes;
    };
    if (intervalMs <= 0) {
        for (const Piece &piece : pieces)
            write(piece);
        if (!stall)
            socket->disconnectFromHost();
        return;
    }
    auto remaining = std::make_shared<QList<Piece>>(std::move(pieces));
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, remaining, stall, write] {
        if (remaining->isEmpty()) {
            timer->stop();
            if (!stall)
                socket->disconnectFromHost();
            return;
        }
        write(remaining->takeFirst());
    });
    timer->start(intervalMs);
}

} // namespace

struct MiniHttpServer::Answer
{
    QByteArray head;
    QList<Piece> pieces;
    int pieceIntervalMs = 0;
    bool stall = false;
};

MiniHttpServer::Response MiniHttpServer::ok(const QByteArray &body, Framing framing)
{
    Response response;
    response.body = body;
    response.framing = framing;
    return response;
}

MiniHttpServer::Response MiniHttpServer::resumable(const QByteArray &body, Framing framing)
{
    Response response = ok(body, framing);
    response.acceptRanges = true;
    response.etag = "\"" + QByteArray::number(qHash(body), 16) + "\"";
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
    response.headers.append(Header("Location", location));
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

QStringList MiniHttpServer::requestedPaths() const
{
    QStringList paths;
    for (const Request &request : received)
        paths.append(request.path);
    return paths;
}

MiniHttpServer::Answer MiniHttpServer::answer(const Request &request)
{
    Response notFound = status(404, "<html><body>Not found</body></html>");
    Response &stored = responses.contains(request.path) ? responses[request.path] : notFound;
    Response response = stored;
    QList<QPair<QByteArray, QByteArray>> headers = response.headers;

    const qint64 size = response.body.size();
    qint64 start = 0;
    qint64 end = size;
    if (response.acceptRanges && response.status == 200) {
        headers.append(Header("Accept-Ranges", "bytes"));
        const ByteRange range = parseRange(request.range);
        if (range.first >= 0 && validatorMatches(request.ifRange, response)) {
            if (range.first >= size) {
                response.status = 416;
                headers.append(Header("Content-Range", "bytes */" + QByteArray::number(size)));
                start = end = 0;
            } else {
                response.status = 206;
                start = range.first;
                if (range.last >= 0 && range.last < size - 1)
                    end = range.last + 1;
                headers.append(Header("Content-Range", "bytes " + QByteArray::number(start) + '-'
                                         + QByteArray::number(end - 1) + '/' + QByteArray::number(size)));
            }
        }
    }

    auto unavailable = std::find_if(stored.faults.begin(), stored.faults.end(), [start](const Fault &f) {
        return f.kind == Fault::Unavailable && start >= f.offset;
    });
    if (unavailable != stored.faults.end()) {
        Response busy = status(503);
        if (!unavailable->retryAfter.isEmpty())
            busy.headers.append(Header("Retry-After", unavailable->retryAfter));
        stored.faults.erase(unavailable);
        response = busy;
        headers = busy.headers;
        start = end = 0;
    }
    if (!response.etag.isEmpty())
        headers.append(Header("ETag", response.etag));
    if (!response.lastModified.isEmpty())
        headers.append(Header("Last-Modified", response.lastModified));

    // Where the body stops early: the first fault inside the range sent, or the drop of every
    // response.
    qint64 cut = end;
    bool struck = false;
    Answer result;
    auto fault = std::end(stored.faults);
    for (auto it = stored.faults.begin(); it != stored.faults.end(); ++it) {
        if (it->kind != Fault::Unavailable && it->offset >= start && it->offset <= end
            && (fault == stored.faults.end() || it->offset < fault->offset))
            fault = it;
    }
    if (fault != stored.faults.end()) {
        cut = fault->offset;
        struck = true;
        result.stall = fault->kind == Fault::Stall;
        if (fault->kind == Fault::ChangeValidator)
            changeValidators(stored);
        stored.faults.erase(fault);
    }
    if (response.dropAfter >= start && response.dropAfter < cut) {
        cut = response.dropAfter;
        struck = true;
        result.stall = false;
    }

    const bool chunked = response.framing == Framing::Chunked;
    QByteArray &head = result.head;
    head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (response.framing == Framing::ContentLength)
        head += "Content-Length: " + QByteArray::number(end - start) + "\r\n";
    else if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    for (const auto &header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "Connection: close\r\n\r\n";

    // The body as it goes on the wire, one piece per write; a cut stops it in the middle of a
    // piece (and of its chunk), and a cut chunked body never gets its last, empty chunk.
    const qint64 pieceSize = response.pieceSize > 0 ? response.pieceSize : qMax<qint64>(end - start, 1);
    for (qint64 offset = start; offset < cut; offset += pieceSize) {
        const qint64 length = qMin(pieceSize, end - offset);
        const qint64 sent = qMin(length, cut - offset);
        Piece piece;
        if (chunked)
            piece.wire = QByteArray::number(length, 16) + "\r\n";
        piece.wire += response.body.mid(int(offset), int(sent));
        piece.bodyBytes = sent;
        if (chunked && sent == length)
            piece.wire += "\r\n";
        result.pieces.append(piece);
    }
    if (chunked && !struck)
        result.pieces.append({ "0\r\n\r\n", 0 });
    result.pieceIntervalMs = response.pieceIntervalMs;
    return result;
}

void MiniHttpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    socket->setSocketDescriptor(socketDescriptor);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);

    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        if (buffer->contains("\r\n\r\n"))
            return; // one request per connection; anything after it is ignored
        *buffer += socket->readAll();
        const int headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;

        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        Request request;
        request.path = QUrl(QString::fromLatin1(requestLine.value(1))).path();
        for (const QByteArray &line : lines.mid(1)) {
            const int colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "range")
                request.range = value;
            else if (name == "if-range")
                request.ifRange = value;
        }
        received.append(request);

        Answer reply = answer(request);
        socket->write(reply.head);
        sendPieces(socket, std::move(reply.pieces), reply.pieceIntervalMs, reply.stall, &bodyBytes);
    });
}
