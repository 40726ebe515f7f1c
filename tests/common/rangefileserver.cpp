#include "rangefileserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocale>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace {

constexpr qint64 SliceSize = 64 * 1024;
constexpr qint64 SocketBufferTarget = 256 * 1024;

struct Span
{
    qint64 first;
    qint64 last; // inclusive, as in the Range header
};

// Resolves "bytes=a-b,c-,-n" against the file size; unsatisfiable ranges are dropped.
std::optional<QList<Span>> parseRanges(const QByteArray &header, qint64 size)
{
    if (!header.trimmed().startsWith("bytes="))
        return std::nullopt;
    QList<Span> spans;
    for (const QByteArray &item : header.trimmed().mid(6).split(',')) {
        const QByteArray range = item.trimmed();
        const int dash = range.indexOf('-');
        if (dash < 0)
            return std::nullopt;
        bool okFirst = false;
        bool okLast = false;
        const QByteArray firstText = range.left(dash);
        const QByteArray lastText = range.mid(dash + 1);
        if (firstText.isEmpty()) {
            const qint64 suffix = lastText.toLongLong(&okLast);
            if (!okLast)
                return std::nullopt;
            if (suffix > 0 && size > 0)
                spans.append({ qMax<qint64>(0, size - suffix), size - 1 });
            continue;
        }
        const qint64 first = firstText.toLongLong(&okFirst);
        const qint64 last = lastText.isEmpty() ? size - 1 : lastText.toLongLong(&okLast);
        if (!okFirst || (!lastText.isEmpty() && !okLast) || last < first)
            return std::nullopt;
        if (first < size)
            spans.append({ first, qMin(last, size - 1) });
    }
    return spans;
}

QByteArray statusLine(int status)
{
    static const QHash<int, QByteArray> reasons = {
        { 200, "OK" }, { 206, "Partial Content" }, { 400, "Bad Request" }, { 404, "Not Found" },
        { 501, "Not Implemented" },
        { 412, "Precondition Failed" }, { 416, "Range Not Satisfiable" },
        { 500, "Internal Server Error" }, { 503, "Service Unavailable" },
    };
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status, "Status") + "\r\n";
}

QByteArray contentRange(const Span &span, qint64 size)
{
    return "bytes " + QByteArray::number(span.first) + '-' + QByteArray::number(span.last) + '/'
            + QByteArray::number(size);
}

} // namespace

// One kept-alive client connection: reads requests one after another and writes each
// response in slices as the socket drains, so that the counts follow what really left.
class RangeFileConnection : public QObject
{
public:
    RangeFileConnection(RangeFileServer *server, QTcpSocket *socket)
        : QObject(socket)
        , server(server)
        , socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, &RangeFileConnection::readRequests);
        connect(socket, &QTcpSocket::bytesWritten, this, &RangeFileConnection::writeMore);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void readRequests()
    {
        input += socket->readAll();
        while (pieces.isEmpty()) {
            const int end = input.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = input.left(end);
            input.remove(0, end + 4);
            answer(head);
        }
    }

    void answer(const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const QString path = QString::fromUtf8(requestLine.value(1));
        QList<QByteArray> body;
        QList<bool> bodyIsFile;
        RangeFileServer::Fault fault;
        const QByteArray responseHead = server->respond(requestLine.value(0), path, headers, &body,
                                                        &bodyIsFile, &fault);
        socket->write(responseHead);
        logIndex = server->log.size() - 1;
        answeredPath = path;
        dropAfter = fault.dropAfter;
        stallAfter = fault.stallAfter;
        sentInResponse = 0;

        pieces = body;
        piecesAreFile = bodyIsFile;
        writeMore();
    }

    void writeMore()
    {
        while (!pieces.isEmpty() && socket->bytesToWrite() < SocketBufferTarget) {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                // The client has gone (an aborted answer, say): what is left of the answer is
                // neither sent nor counted, and it takes no share of a shared rate.
                pieces.clear();
                piecesAreFile.clear();
                pieceOffset = 0;
                return;
            }
            QByteArray &piece = pieces.first();
            qint64 slice = qMin<qint64>(SliceSize, piece.size() - pieceOffset);
            if (dropAfter >= 0)
                slice = qMin(slice, dropAfter - sentInResponse);
            if (stallAfter >= 0)
                slice = qMin(slice, stallAfter - sentInResponse);
            const qint64 pathRate = server->pathRates.value(answeredPath);
            if (pathRate > 0 || server->rate > 0) {
                const bool shared = pathRate == 0 && server->rateScope == RangeFileServer::RateScope::Shared;
                RangeFileServer::Pace &pace = shared ? server->sharedPace : pathRate > 0 ? pathPace : ownPace;
                // A rate of its own starts with no more than a second's worth.
                const qint64 allowed = pathRate > 0 ? pace.available(pathRate, qMin(SliceSize, pathRate))
                                                    : pace.available(server->rate, SliceSize);
                if (allowed <= 0) {
                    if (!paced) {
                        paced = true;
                        QTimer::singleShot(5, this, [this] {
                            paced = false;
                            writeMore();
                        });
                    }
                    return;
                }
                slice = qMin(slice, allowed);
                pace.credit -= qMax<qint64>(0, slice);
            }
            if (slice > 0) {
                socket->write(piece.constData() + pieceOffset, slice);
                server->bodyBytes += slice;
                if (logIndex >= 0 && logIndex < server->log.size())
                    server->log[logIndex].bodyBytes += slice;
                if (piecesAreFile.first()) {
                    server->fileBytes += slice;
                    if (logIndex >= 0 && logIndex < server->log.size())
                        server->log[logIndex].fileBytes += slice;
                }
                pieceOffset += slice;
                sentInResponse += slice;
            }
            if (dropAfter >= 0 && sentInResponse >= dropAfter) {
                pieces.clear();
                socket->disconnectFromHost();
                return;
            }
            if (stallAfter >= 0 && sentInResponse >= stallAfter)
                return; // the rest never comes; the connection stays open
            if (pieceOffset == piece.size()) {
                pieces.removeFirst();
                piecesAreFile.removeFirst();
                pieceOffset = 0;
            }
        }
        if (pieces.isEmpty() && !input.isEmpty())
            readRequests();
    }

    RangeFileServer *server;
    QTcpSocket *socket;
    QByteArray input;
    QList<QByteArray> pieces;
    QList<bool> piecesAreFile;
    qint64 pieceOffset = 0;
    qint64 dropAfter = -1;
    qint64 stallAfter = -1;
    qint64 sentInResponse = 0;
    RangeFileServer::Pace ownPace;
    RangeFileServer::Pace pathPace;
    QString answeredPath;
    int logIndex = -1;
    bool paced = false;
};

qint64 RangeFileServer::Pace::available(qint64 rate, qint64 burst)
{
    if (!clock.isValid()) {
        clock.start();
        credit = burst;
        return credit;
    }
    const qint64 earned = rate * clock.nsecsElapsed() / 1000000000;
    if (earned > 0) {
        // Less than a byte's time is lost with each restart: nothing at the rates of a test.
        clock.restart();
        credit = qMin(burst, credit + earned);
    }
    return credit;
}

RangeFileServer::RangeFileServer(QObject *parent)
    : QTcpServer(parent)
{
    listen(QHostAddress::LocalHost, 0);
}

void RangeFileServer::setFile(const QString &path, const QByteArray &content)
{
    // Hashed once: a file of a GiB is served too.
    File file{ content, nextVersion, nextVersion,
               QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex().left(16) };
    ++nextVersion;
    if (staleValidator && files.contains(path)) {
        file.validatorVersion = files[path].validatorVersion;
        file.validatorHash = files[path].validatorHash;
    }
    files.insert(path, file);
}

void RangeFileServer::readFromFolder(const QString &path)
{
    const QFileInfo info(servedFolder + path);
    if (path.contains(QLatin1String("/../")) || !info.isFile()) {
        files.remove(path);
        servedStamps.remove(path);
        return;
    }
    const QPair<qint64, QDateTime> stamp(info.size(), info.lastModified());
    if (files.contains(path) && servedStamps.value(path) == stamp)
        return;
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    setFile(path, file.readAll());
    servedStamps.insert(path, stamp);
}

void RangeFileServer::replaceFileAfter(int count, const QString &path, const QByteArray &content)
{
    replacements.append({ count, path, content });
}

QUrl RangeFileServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

void RangeFileServer::resetCounters()
{
    bodyBytes = 0;
    fileBytes = 0;
    log.clear();
    unnumberedRequests = 0;
}

void RangeFileServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    new RangeFileConnection(this, socket);
}

QByteArray RangeFileServer::etagOf(const File &file) const
{
    const QByteArray tag = '"' + QByteArray::number(file.validatorVersion) + '-' + file.validatorHash + '"';
    return validator == Validator::WeakETag || validator == Validator::FreshFile ? "W/" + tag : tag;
}

QByteArray RangeFileServer::lastModifiedOf(const File &file) const
{
    // Each version a minute later than the one before.
    const QDateTime time = QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC).addSecs(60 * file.validatorVersion);
    return QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
}

QByteArray RangeFileServer::validatorHeaders(const File &file) const
{
    switch (validator) {
    case Validator::ETag:
        return "ETag: " + etagOf(file) + "\r\nLast-Modified: " + lastModifiedOf(file) + "\r\n";
    case Validator::WeakETag:
        return "ETag: " + etagOf(file) + "\r\n";
    case Validator::LastModified:
        return "Last-Modified: " + lastModifiedOf(file) + "\r\n";
    case Validator::FreshFile:
        return "ETag: " + etagOf(file) + "\r\nLast-Modified: " + lastModifiedOf(file) + "\r\nDate: "
                + lastModifiedOf(file) + "\r\n";
    case Validator::None:
        break;
    }
    return {};
}

QByteArray RangeFileServer::respond(const QByteArray &method, const QString &path,
                                    const QHash<QByteArray, QByteArray> &headers,
                                    QList<QByteArray> *body, QList<bool> *bodyIsFile, Fault *fault)
{
    const bool unnumbered = besideRequestsUnnumbered
            && (headers.value("range").trimmed().startsWith("bytes=-") || path.endsWith(QLatin1String(".index"))
                || path.endsWith(QLatin1String(".deltas")));
    const int number = log.size() + 1 - unnumberedRequests;
    if (unnumbered) {
        ++unnumberedRequests;
        *fault = Fault();
    } else {
        for (const Replacement &replacement : qAsConst(replacements)) {
            if (replacement.after == number - 1)
                setFile(replacement.path, replacement.content);
        }
        *fault = lastingFrom > 0 && number >= lastingFrom ? lastingFault : faults.value(number);
    }
    if (!servedFolder.isEmpty())
        readFromFolder(path);
    Request request{ path, headers.value("range"), headers.value("if-range"), 0, 0 };

    auto finish = [&](int status, const QByteArray &extraHeaders, qint64 length) {
        request.status = status;
        log.append(request);
        if (fault->withoutLength)
            return statusLine(status) + extraHeaders + "Connection: close\r\n\r\n";
        return statusLine(status) + extraHeaders + "Content-Length: " + QByteArray::number(length)
                + "\r\nConnection: keep-alive\r\n\r\n";
    };

    if (fault->status > 0)
        return finish(fault->status, {}, 0);
    if (method != "GET" || !files.contains(path))
        return finish(404, {}, 0);

    const File &file = files[path];
    const qint64 size = file.content.size();
    const QByteArray common = validatorHeaders(file) + (rangeSupport ? "Accept-Ranges: bytes\r\n" : "");
    const QByteArray etag = validator == Validator::ETag ? etagOf(file) : QByteArray();

    const QByteArray ifMatch = headers.value("if-match");
    if (!ifMatch.isEmpty() && ifMatch != "*" && ifMatch != etag)
        return finish(412, common, 0);

    auto whole = [&] {
        body->append(file.content);
        bodyIsFile->append(true);
        return finish(200, common + "Content-Type: application/zip\r\n", size);
    };
    const QByteArray range = headers.value("range");
    if (!rangeSupport || range.isEmpty())
        return whole();
    // If-Range: the ranges only while the validator still matches, else the whole file.
    const QByteArray ifRange = headers.value("if-range");
    if (!ifRange.isEmpty() && !ignoreIfRange) {
        const bool matches = ifRange.startsWith('"') ? ifRange == etag
                                                     : (validator != Validator::None && ifRange == lastModifiedOf(file));
        if (!matches)
            return whole();
    }
    std::optional<QList<Span>> spans = parseRanges(range, size);
    if (!spans)
        return whole();
    if (spans->isEmpty())
        return finish(416, common + "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", 0);

    auto partly = [&](const QByteArray &contentRange, const QByteArray &bytes) {
        request.parts = 1;
        body->append(bytes);
        bodyIsFile->append(true);
        return finish(206, common + "Content-Type: application/zip\r\nContent-Range: " + contentRange + "\r\n",
                      bytes.size());
    };
    if (fault->zeros >= 0)
        return partly(fault->contentRange, QByteArray(int(fault->zeros), '\0'));
    if (fault->byteZero)
        return partly(contentRange({ 0, 0 }, size), file.content.left(1));
    if (fault->wholeAsPart)
        return partly(contentRange({ 0, size - 1 }, size), file.content);
    if (fault->firstByteOnly) {
        const Span first{ spans->first().first, spans->first().first };
        return partly(contentRange(first, size), file.content.mid(int(first.first), 1));
    }
    for (Span &span : *spans) {
        span.first = qMin(span.first + fault->shift, size - 1);
        span.last = qMin(span.last + fault->shift, size - 1);
    }

    const bool severalAsked = spans->size() > 1;
    if (severalAsked) {
        switch (severalRanges) {
        case SeveralRanges::Multipart:
        case SeveralRanges::MultipartBareLf:
        case SeveralRanges::FirstRangeOnly:
            break;
        case SeveralRanges::WholeFile:
            return whole();
        case SeveralRanges::NotImplemented501:
            return finish(501, {}, 0);
        case SeveralRanges::Unsatisfiable416:
            return finish(416, common + "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", 0);
        case SeveralRanges::BadRequest400:
            return finish(400, {}, 0);
        }
    }

    if ((!severalAsked && fault->extraPartOffset < 0) || severalRanges == SeveralRanges::FirstRangeOnly) {
        const Span span = spans->first();
        request.parts = 1;
        body->append(file.content.mid(int(span.first), int(span.last - span.first + 1)));
        bodyIsFile->append(true);
        return finish(206, common + "Content-Type: application/zip\r\nContent-Range: " + contentRange(span, size) + "\r\n",
                      span.last - span.first + 1);
    }

    const QByteArray boundary = "tolva" + QByteArray::number(number) + "boundary";
    const QByteArray eol = severalRanges == SeveralRanges::MultipartBareLf ? "\n" : "\r\n";
    qint64 length = 0;
    auto addPart = [&](const Span &span, const QByteArray &bytes) {
        const QByteArray partHead = eol + "--" + boundary + eol + "Content-Type: application/zip" + eol
                + "Content-Range: " + contentRange(span, size) + eol + eol;
        body->append(partHead);
        bodyIsFile->append(false);
        body->append(bytes);
        bodyIsFile->append(true);
        length += partHead.size() + bytes.size();
    };
    if (maximumParts > 0 && spans->size() > maximumParts)
        spans->erase(spans->begin() + maximumParts, spans->end());
    for (const Span &span : *spans)
        addPart(span, file.content.mid(int(span.first), int(span.last - span.first + 1)));
    request.parts = spans->size();
    if (fault->extraPartOffset >= 0)
        addPart({ fault->extraPartOffset, fault->extraPartOffset + fault->extraPartBytes.size() - 1 },
                fault->extraPartBytes);
    const QByteArray closing = eol + "--" + boundary + "--" + eol;
    body->append(closing);
    bodyIsFile->append(false);
    length += closing.size();
    return finish(206, common + "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n", length);
}
