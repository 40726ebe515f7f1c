#include "minihttpserver.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

using Header = MiniHttpServer::Header;

namespace {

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

} // namespace

// What goes back for one request: status and headers, and which bytes of the body.
struct MiniHttpServer::Answer
{
    Response response; // as it stood when the request came
    int status = 200;
    QList<Header> headers;
    qint64 start = 0; // the body's bytes from start ...
    qint64 end = 0;   // ... to end (exclusive) are announced,
    qint64 cut = 0;   // those up to cut are sent
    bool broken = false; // a fault cut the body short: no closing chunk
    bool stall = false;  // after cut the connection stays open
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

MiniHttpServer::MiniHttpServer(QObject *parent, quint16 port)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, port);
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
    Response &response = responses.contains(request.path) ? responses[request.path] : notFound;

    Answer answer;
    answer.response = response;
    answer.status = response.status;
    answer.headers = response.headers;
    answer.end = response.body.size();
    if (response.acceptRanges && response.status == 200)
        serveRange(request, response, answer);
    if (takeUnavailable(response, answer))
        return answer;
    if (!response.etag.isEmpty())
        answer.headers.append(Header("ETag", response.etag));
    if (!response.lastModified.isEmpty())
        answer.headers.append(Header("Last-Modified", response.lastModified));
    takeBodyFault(response, answer);
    return answer;
}

void MiniHttpServer::serveRange(const Request &request, const Response &response, Answer &answer)
{
    answer.headers.append(Header("Accept-Ranges", "bytes"));
    const ByteRange range = parseRange(request.range);
    if (range.first < 0 || !validatorMatches(request.ifRange, response))
        return;

    const qint64 size = response.body.size();
    if (range.first >= size) {
        answer.status = 416;
        answer.headers.append(Header("Content-Range", "bytes */" + QByteArray::number(size)));
        answer.start = answer.end = answer.cut = 0;
        return;
    }
    answer.status = 206;
    answer.start = range.first;
    if (range.last >= 0 && range.last < size - 1)
        answer.end = range.last + 1;
    answer.headers.append(Header("Content-Range", "bytes " + QByteArray::number(answer.start) + '-'
                                         + QByteArray::number(answer.end - 1) + '/'
                                         + QByteArray::number(size)));
}

bool MiniHttpServer::takeUnavailable(Response &response, Answer &answer)
{
    const qint64 start = answer.start;
    const auto fault = std::find_if(response.faults.begin(), response.faults.end(), [start](const Fault &f) {
        return f.kind == Fault::Unavailable && start >= f.offset;
    });
    if (fault == response.faults.end())
        return false;

    answer = Answer();
    answer.response = status(503);
    answer.status = 503;
    if (!fault->retryAfter.isEmpty())
        answer.headers.append(Header("Retry-After", fault->retryAfter));
    response.faults.erase(fault);
    return true;
}

void MiniHttpServer::takeBodyFault(Response &response, Answer &answer)
{
    answer.cut = answer.end;
    auto first = response.faults.end();
    for (auto fault = response.faults.begin(); fault != response.faults.end(); ++fault) {
        if (fault->kind != Fault::Unavailable && fault->offset >= answer.start && fault->offset <= answer.end
            && (first == response.faults.end() || fault->offset < first->offset))
            first = fault;
    }
    if (first != response.faults.end()) {
        answer.cut = first->offset;
        answer.broken = true;
        answer.stall = first->kind == Fault::Stall;
        if (first->kind == Fault::ChangeValidator)
            changeValidators(response);
        response.faults.erase(first);
    }
    if (response.dropAfter >= answer.start && response.dropAfter < answer.cut) {
        answer.cut = response.dropAfter;
        answer.broken = true;
        answer.stall = false;
    }
}

QByteArray MiniHttpServer::head(const Answer &answer)
{
    const Response &response = answer.response;
    QByteArray text = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
    if (response.framing == Framing::ContentLength)
        text += "Content-Length: " + QByteArray::number(answer.end - answer.start) + "\r\n";
    else if (response.framing == Framing::Chunked)
        text += "Transfer-Encoding: chunked\r\n";
    for (const Header &header : answer.headers)
        text += header.first + ": " + header.second + "\r\n";
    text += "Connection: close\r\n\r\n";
    return text;
}

// The body as it goes on the wire, one piece per write; a cut stops it in the middle of a piece
// (and of its chunk), and a broken chunked body never gets its closing, empty chunk.
QList<MiniHttpServer::Piece> MiniHttpServer::bodyPieces(const Answer &answer)
{
    const Response &response = answer.response;
    const bool chunked = response.framing == Framing::Chunked;
    const qint64 pieceSize = response.pieceSize > 0 ? response.pieceSize
                                                    : qMax<qint64>(answer.end - answer.start, 1);
    QList<Piece> pieces;
    for (qint64 offset = answer.start; offset < answer.cut; offset += pieceSize) {
        const qint64 length = qMin(pieceSize, answer.end - offset);
        const qint64 sent = qMin(length, answer.cut - offset);
        Piece piece;
        if (chunked)
            piece.wire = QByteArray::number(length, 16) + "\r\n";
        piece.wire += response.body.mid(int(offset), int(sent));
        piece.bodyBytes = sent;
        if (chunked && sent == length)
            piece.wire += "\r\n";
        pieces.append(piece);
    }
    if (chunked && !answer.broken)
        pieces.append({ "0\r\n\r\n", 0 });
    return pieces;
}

// Writes the pieces one by one with the given pause before each, then closes the connection
// once everything written has gone out, or leaves it open when the answer stalls.
void MiniHttpServer::sendPieces(QTcpSocket *socket, QList<Piece> pieces, int intervalMs, bool stall)
{
    auto write = [this, socket](const Piece &piece) {
        socket->write(piece.wire);
        bodyBytes += piece.bodyBytes;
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

// A request beside the download (as a server that knows no suffix ranges): the response as it
// stands, whole, without its faults, its body not counted.
void MiniHttpServer::answerBeside(QTcpSocket *socket, const Request &request)
{
    Response notFound = status(404, "<html><body>Not found</body></html>");
    Answer plain;
    plain.response = responses.value(request.path, notFound);
    plain.response.faults.clear();
    plain.status = plain.response.status;
    plain.headers = plain.response.headers;
    plain.end = plain.cut = plain.response.body.size();
    socket->write(head(plain));
    for (const Piece &piece : bodyPieces(plain))
        socket->write(piece.wire);
    socket->disconnectFromHost();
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
            if (colon > 0)
                request.headers.insert(name, value);
            if (name == "range")
                request.range = value;
            else if (name == "if-range")
                request.ifRange = value;
        }
        if (request.range.startsWith("bytes=-") || request.path.endsWith(QLatin1String(".index"))) {
            (request.range.startsWith("bytes=-") ? suffixRequests : indexes).append(request);
            answerBeside(socket, request);
            return;
        }
        received.append(request);
        // Answered with the response set when it arrived.
        const Answer reply = answer(request);
        emit requestReceived(request);
        socket->write(head(reply));
        sendPieces(socket, bodyPieces(reply), reply.response.pieceIntervalMs, reply.stall);
    });
}
