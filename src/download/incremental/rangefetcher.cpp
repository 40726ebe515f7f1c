#include "rangefetcher.h"

#include "download/httpfields.h"
#include "download/replyerror.h"
#include "download/updaterequest.h"
#include "log/logging.h"

#include <QDateTime>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <limits>

namespace {

constexpr qint64 ReadBufferSize = 256 * 1024;
// Until the server has answered a request for several ranges with a multipart body, such a
// request may bring the whole file: what the network layer reads of it before it is aborted
// is fetched for nothing.
constexpr qint64 ProbeReadBufferSize = 16 * 1024;

bool isMultipart(const QNetworkReply &reply)
{
    return reply.header(QNetworkRequest::ContentTypeHeader).toByteArray().trimmed().toLower()
            .startsWith("multipart/byteranges");
}

// A transfer time-out aborts the reply, which then reports a cancelled operation; the fetcher
// disconnects every reply it aborts itself, so this one can only be the stall.
DownloadError errorOf(const QNetworkReply &reply)
{
    DownloadError error = downloadErrorFromReply(reply);
    if (reply.error() == QNetworkReply::OperationCanceledError) {
        error.failure = DownloadFailure::Stalled;
        error.detail = QStringLiteral("no byte arrived for the stall time-out");
    }
    return error;
}

ByteRanges rangesOf(const QVector<ByteRange> &list)
{
    ByteRanges set;
    for (const ByteRange &range : list)
        set.add(range);
    return set;
}

} // namespace

RangeFetcher::RangeFetcher(QNetworkAccessManager *manager, const QUrl &url, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , url(url)
{
    // A single request that stops is the transfer time-out's; the rate counts them all.
    TransferLimits limits;
    limits.stallTimeoutMs = 0;
    rateWatch.setLimits(limits);
    connect(&rateWatch, &TransferWatch::tooSlow, this, [this](const QString &why) {
        fail({ DownloadFailure::Stalled, QStringLiteral("the ranges arrive too slowly: ") + why });
    });
}

void RangeFetcher::setRateFloor(qint64 bytesPerSecond, int windowMs)
{
    TransferLimits limits = rateWatch.limits();
    limits.minimumBytesPerSecond = bytesPerSecond;
    limits.rateWindowMs = windowMs;
    rateWatch.setLimits(limits);
}

RangeFetcher::~RangeFetcher()
{
    stop();
}

void RangeFetcher::fetchSuffix(qint64 length)
{
    suffixLength = qMax<qint64>(1, length);
    requestAllowance += 2;
    byteAllowance += 2 * suffixLength;
    startRequests();
}

void RangeFetcher::fetch(const ByteRanges &ranges)
{
    ByteRanges asked = ranges;
    asked.subtract(outstanding);
    if (size >= 0)
        asked = asked.intersected({ 0, size });
    // Were every range and every share of it a request of its own, each sent twice.
    const qint64 smallestShare = qMin(bytesPerRequest, RangeRequestPacker::MinimumShareBytes);
    const qint64 slices = asked.totalLength() / smallestShare + asked.ranges().size();
    requestAllowance += int(qMin<qint64>(2 * slices + 2, std::numeric_limits<int>::max() / 4));
    byteAllowance += 2 * (asked.totalLength() + asked.ranges().size() * RangeRequestPacker::mergeableGap(Mode::SingleRange));
    outstanding.add(asked);
    unassigned.add(asked);
    startRequests();
}

ByteRanges RangeFetcher::stillWanted(const Transfer &transfer) const
{
    ByteRanges rest = transfer.assigned;
    ByteRanges done = rest;
    done.subtract(outstanding);
    rest.subtract(done);
    return rest;
}

void RangeFetcher::stop()
{
    stopped = true;
    rateWatch.stop();
    suffixLength = 0;
    unassigned = ByteRanges();
    const QList<QNetworkReply *> replies = transfers.keys();
    for (QNetworkReply *reply : replies)
        release(reply);
}

void RangeFetcher::startRequests()
{
    // Until the first response has named the validator, later requests would go without it.
    const bool validatorKnown = size >= 0;
    const int limit = inFlightLimit();
    while (!stopped && transfers.size() < limit && (validatorKnown || transfers.isEmpty())) {
        auto transfer = std::make_shared<Transfer>();
        if (suffixLength > 0) {
            transfer->suffixLength = suffixLength;
            suffixLength = 0;
        } else if (!unassigned.isEmpty()) {
            // A share of what is left, so that the bytes spread over every connection.
            const int connections = currentMode == Mode::SeveralRanges ? maximumInFlight : maximumSingleInFlight;
            const qint64 share = RangeRequestPacker::shareOf(unassigned.totalLength(), connections, bytesPerRequest);
            transfer->request = RangeRequestPacker::nextRequest(unassigned, rangesPerRequest(), share);
            transfer->offersHttp2 = offersHttp2(*transfer);
            if (!hasSlotFor(*transfer))
                return;
            // Until a multipart answer has shown that the server serves several ranges at
            // once, one such request at a time: a host that answers with the whole file then
            // costs one answer left unread, not one for each request in flight.
            if (transfer->request.size() > 1 && !multipartSeen && severalRangesInFlight())
                return;
            for (const ByteRange &range : qAsConst(transfer->request))
                transfer->assigned.add(unassigned.intersected(range));
            unassigned.subtract(transfer->assigned);
        } else {
            return;
        }
        send(transfer);
    }
}

int RangeFetcher::inFlightLimit() const
{
    if (currentMode == Mode::SeveralRanges)
        return maximumInFlight;
    return http2Used ? maximumSingleInFlight + MaximumMultiplexedInFlight : maximumSingleInFlight;
}

// Where every range costs a request, HTTP/2 carries the small ones side by side on one
// connection instead of one after another on each of six. Not before: the ranges of a
// multipart host travel on several connections, which a lossy path needs; nor the large ones,
// for the same reason; and over TLS only, where the protocol is agreed in the handshake rather
// than by an upgrade of the first request.
bool RangeFetcher::offersHttp2(const Transfer &transfer) const
{
    if (currentMode != Mode::SingleRange || url.scheme() != QLatin1String("https"))
        return false;
    qint64 bytes = 0;
    for (const ByteRange &range : transfer.request)
        bytes += range.length();
    return bytes <= LargestMultiplexedRange;
}

// Until the server has taken a request over HTTP/2, the requests of both kinds share the
// connections of HTTP/1.1 (inFlightLimit); then each kind has slots of its own.
bool RangeFetcher::hasSlotFor(const Transfer &transfer) const
{
    if (!http2Used)
        return true;
    int multiplexed = 0;
    for (const std::shared_ptr<Transfer> &other : transfers)
        multiplexed += other->offersHttp2 ? 1 : 0;
    return transfer.offersHttp2 ? multiplexed < MaximumMultiplexedInFlight
                                : transfers.size() - multiplexed < maximumSingleInFlight;
}

bool RangeFetcher::severalRangesInFlight() const
{
    for (const std::shared_ptr<Transfer> &transfer : transfers) {
        if (transfer->request.size() > 1)
            return true;
    }
    return false;
}

void RangeFetcher::send(const std::shared_ptr<Transfer> &transfer)
{
    if (requests >= requestAllowance)
        return giveUp(QStringLiteral("the server needs more requests than the ranges asked for"));

    QNetworkRequest request = UpdateRequest::make(url, tlsTrust);
    request.setTransferTimeout(stallTimeoutMs);
    request.setRawHeader("Range", transfer->suffixLength > 0
                                          ? "bytes=-" + QByteArray::number(transfer->suffixLength)
                                          : RangeRequestPacker::rangeHeader(transfer->request));
    if (!validators.isEmpty())
        request.setRawHeader("If-Range", validators.ifRange());
    if (transfer->offersHttp2)
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);

    QNetworkReply *reply = manager->get(request);
    const bool probe = transfer->request.size() > 1 && !multipartSeen;
    reply->setReadBufferSize(probe ? ProbeReadBufferSize : ReadBufferSize);
    transfers.insert(reply, transfer);
    ++requests;
    if (!rateWatch.isActive())
        rateWatch.start();
    connect(reply, &QNetworkReply::metaDataChanged, this, &RangeFetcher::replyMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &RangeFetcher::replyReadyRead);
    connect(reply, &QNetworkReply::finished, this, &RangeFetcher::replyFinished);
}

void RangeFetcher::replyMetaDataChanged()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const std::shared_ptr<Transfer> transfer = transfers.value(reply);
    if (!transfer)
        return;
    // The network layer may send a request again on a new connection when the first one
    // closed early: the body then starts over, and is taken apart from its start again.
    if (transfer->accepted) {
        transfer->accepted = false;
        transfer->parts = 0;
        transfer->parser = RangeResponseParser();
        transfer->arrived = ByteRanges();
    }
    // Redirects pass through here too; only the final answer counts.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400)
        return;
    noteProtocol(reply);
    const bool severalRanges = transfer->request.size() > 1;
    if (severalRanges && (status == 200 || status == 400 || status == 416 || status == 501)) {
        // A whole body may also be If-Range's answer to a file replaced meanwhile.
        if (status == 200 && !checkValidator(reply))
            return logAnswer(reply, QStringLiteral("left unread: the file changed"));
        logAnswer(reply, QStringLiteral("left unread: one range a request from now on"));
        return useSingleRanges(reply, transfer);
    }
    if (status == 206) {
        if (!acceptResponse(reply, *transfer))
            return logAnswer(reply, QStringLiteral("refused"));
        transfer->accepted = true;
        // A single part for several ranges: the rest, and everything after, one range a request.
        if (severalRanges && !isMultipart(*reply)) {
            logAnswer(reply, QStringLiteral("a single part for several ranges: one range a request from now on"));
            enterSingleRangeMode();
        } else if (severalRanges && !multipartSeen) {
            multipartSeen = true;
            reply->setReadBufferSize(ReadBufferSize);
            QMetaObject::invokeMethod(this, &RangeFetcher::startRequests, Qt::QueuedConnection);
        }
        return;
    }
    if (status == 200) {
        // The whole file is coming: no use here, and not worth a byte more. Without If-Range
        // (the first request) it cannot be the answer to a file changed meanwhile either.
        logAnswer(reply, QStringLiteral("left unread"));
        wholeFileForRange = reply->request().rawHeader("If-Range").isEmpty();
        giveUp(QStringLiteral("the server answered a range request with the whole file"));
        return;
    }
    if (status == 416) {
        logAnswer(reply, QStringLiteral("left unread"));
        giveUp(QStringLiteral("the server cannot serve the ranges (416)"));
        return;
    }
    // Errors are judged when the reply finishes, with its error state.
}

// The server does not serve several ranges in one answer; the answer's body is not read.
void RangeFetcher::useSingleRanges(QNetworkReply *reply, const std::shared_ptr<Transfer> &transfer)
{
    release(reply);
    unassigned.add(stillWanted(*transfer));
    enterSingleRangeMode();
    // Not from within the reply's own signal.
    QMetaObject::invokeMethod(this, &RangeFetcher::startRequests, Qt::QueuedConnection);
}

void RangeFetcher::noteProtocol(QNetworkReply *reply)
{
    if (http2Used || !reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
        return;
    http2Used = true;
    qCInfo(lcSupport).noquote() << "GET" << loggedUrl(reply->url()) << "over HTTP/2: up to"
                                << MaximumMultiplexedInFlight << "ranges in flight on one connection";
    QMetaObject::invokeMethod(this, &RangeFetcher::startRequests, Qt::QueuedConnection);
}

// A multipart answer that brought fewer parts than ranges asked, the rest left out, shows the
// host's limit (lighttpd serves 10): asking for more would cost a request for every round of
// ranges it leaves out. A host that merges ranges sends fewer parts too, but nothing is
// missing then.
void RangeFetcher::learnRangeLimit(QNetworkReply *reply, const Transfer &transfer)
{
    if (transfer.request.size() <= 1 || transfer.parts >= transfer.request.size()
            || transfer.parts >= rangesPerRequest())
        return;
    if (transfer.parts <= 1) {
        logAnswer(reply, QStringLiteral("a single part for several ranges: one range a request from now on"));
        return enterSingleRangeMode();
    }
    rangeLimit = transfer.parts;
    logAnswer(reply, QStringLiteral("%1 parts for %2 ranges: at most %1 ranges a request from now on")
                             .arg(transfer.parts)
                             .arg(transfer.request.size()));
}

void RangeFetcher::enterSingleRangeMode()
{
    if (currentMode == Mode::SingleRange)
        return;
    currentMode = Mode::SingleRange;
}

// Leaves a reply, from within its own signal too: aborted at once, so that its connection
// closes before the network layer takes in more of a body nobody reads (a whole file sent for
// a range keeps coming as fast as the server can send it). Nothing of this fetcher hears of
// the abort; the reply goes once its signal has returned.
void RangeFetcher::release(QNetworkReply *reply)
{
    transfers.remove(reply);
    // Nothing in flight: no rate to keep until the next request goes.
    if (transfers.isEmpty())
        rateWatch.stop();
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

bool RangeFetcher::acceptResponse(QNetworkReply *reply, Transfer &transfer)
{
    if (!checkValidator(reply))
        return false;
    transfer.parser.setPartCheck([this, &transfer](const ByteRange &part, qint64 total) {
        return checkPart(transfer, part, total);
    });
    if (!transfer.parser.begin(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                               reply->rawHeader("Content-Range"))) {
        giveUp(transfer.parser.errorString());
        return false;
    }
    return true;
}

bool RangeFetcher::checkValidator(QNetworkReply *reply)
{
    const QByteArray responseEtag = reply->rawHeader("ETag");
    const QByteArray responseLastModified = reply->rawHeader("Last-Modified");
    if (size < 0) {
        // Only a validator that vouches for the bytes goes into If-Range: with a weak one the
        // server would rightly send the whole file every time.
        validators = HttpFields::strongValidators(responseEtag, responseLastModified, reply->rawHeader("Date"),
                                                  QDateTime::currentDateTimeUtc());
        if (validators.isEmpty()) {
            giveUp(QStringLiteral("the server names no strong validator for the file"));
            return false;
        }
        return true;
    }
    const bool changed = !validators.etag.isEmpty()
            ? (!responseEtag.isEmpty() && responseEtag != validators.etag)
            : (!responseLastModified.isEmpty() && responseLastModified != validators.lastModified);
    if (changed) {
        giveUp(QStringLiteral("the file changed on the server"));
        return false;
    }
    return true;
}

// Called with each part's Content-Range before any of its bytes is read.
QString RangeFetcher::checkPart(Transfer &transfer, const ByteRange &part, qint64 total)
{
    if (size >= 0 && total != size)
        return QStringLiteral("the file changed its size between requests");
    if (transfer.suffixLength > 0) {
        const ByteRange suffix{ qMax<qint64>(0, total - transfer.suffixLength), total };
        if (!(part == suffix))
            return QStringLiteral("the server sent bytes that were not asked for");
        transfer.request = { suffix };
        transfer.assigned = ByteRanges{ suffix };
        outstanding.add(suffix);
    } else {
        if (!rangesOf(transfer.request).contains(part))
            return QStringLiteral("the server sent bytes that were not asked for");
        if (transfer.arrived.intersects(part))
            return QStringLiteral("the server sent the same bytes twice");
        ++transfer.parts;
    }
    if (size < 0) {
        size = total;
        // The validator is known now: the other requests may go.
        QMetaObject::invokeMethod(this, &RangeFetcher::startRequests, Qt::QueuedConnection);
    }
    return {};
}

void RangeFetcher::replyReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const std::shared_ptr<Transfer> transfer = transfers.value(reply);
    if (!transfer || !transfer->accepted)
        return;
    const QByteArray data = reply->readAll();
    transfer->bytesArrived += data.size();
    rateWatch.noteBytes(data.size());
    const bool good = transfer->parser.feed(data, [this, &transfer](qint64 offset, const QByteArray &bytes) {
        if (!stopped)
            takePiece(*transfer, offset, bytes);
    });
    if (!good && !stopped)
        giveUp(transfer->parser.errorString());
}

void RangeFetcher::takePiece(Transfer &transfer, qint64 offset, const QByteArray &bytes)
{
    const ByteRange piece{ offset, offset + bytes.size() };
    transfer.arrived.add(piece);
    transferred += bytes.size();
    if (transferred > byteAllowance)
        return giveUp(QStringLiteral("the server sent more bytes than the ranges asked for"));
    if (transfer.assigned.intersects(piece))
        transfer.broughtAssigned = true;
    // Only what was asked for and has not come yet: never the gaps, never a byte twice.
    const ByteRanges wanted = outstanding.intersected(piece);
    for (const ByteRange &part : wanted.ranges())
        handOn(part, offset, bytes);
}

void RangeFetcher::handOn(const ByteRange &part, qint64 offset, const QByteArray &bytes)
{
    outstanding.subtract(part);
    received += part.length();
    if (part.length() == bytes.size())
        emit pieceReceived(offset, bytes);
    else
        emit pieceReceived(part.begin, bytes.mid(int(part.begin - offset), int(part.length())));
}

void RangeFetcher::replyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const std::shared_ptr<Transfer> transfer = transfers.take(reply);
    reply->deleteLater();
    if (!transfer || stopped)
        return;
    if (transfers.isEmpty())
        rateWatch.stop();
    else if (reply->error() == QNetworkReply::NoError)
        rateWatch.noteCompleted();
    finishTransfer(reply, *transfer);
    if (stopped)
        return;
    if (isIdle())
        emit idle();
    else
        startRequests();
}

void RangeFetcher::finishTransfer(QNetworkReply *reply, Transfer &transfer)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logAnswer(reply, QStringLiteral("%1 bytes received%2")
                             .arg(transfer.bytesArrived)
                             .arg(reply->error() == QNetworkReply::NoError ? QString()
                                                                            : QStringLiteral(", ") + replyErrorText(*reply)));
    if (reply->error() != QNetworkReply::NoError || status >= 400 || !transfer.accepted) {
        const DownloadError error = errorOf(*reply);
        if (error.isTransient())
            fail(error);
        else
            giveUp(QStringLiteral("range request failed: %1").arg(error.detail));
        return;
    }
    if (!transfer.parser.isComplete()) {
        // The response ended without an error, yet short of what its headers promised: the
        // network layer does not always report a connection cut there, so it counts as one.
        fail({ DownloadFailure::ConnectionClosed, QStringLiteral("the response ended before its last range") });
        return;
    }

    // A server may serve fewer ranges than asked for; ask again for the rest, as long as
    // each round brings something that was asked for.
    const ByteRanges rest = stillWanted(transfer);
    if (rest.isEmpty())
        return;
    if (!transfer.broughtAssigned) {
        giveUp(QStringLiteral("the server sent none of the requested ranges"));
        return;
    }
    if (isMultipart(*reply))
        learnRangeLimit(reply, transfer);
    unassigned.add(rest);
}

// One line per answer: what was asked, what came back, and what it made of it.
void RangeFetcher::logAnswer(QNetworkReply *reply, const QString &outcome) const
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    qCInfo(lcSupport).noquote() << "GET" << loggedUrl(reply->url())
                                << reply->request().rawHeader("Range") << "answered"
                                << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << "with"
                                << (length.isValid() ? length.toString() : QStringLiteral("unknown")) << "bytes:" << outcome;
}

void RangeFetcher::giveUp(const QString &reason)
{
    if (stopped)
        return;
    stop();
    emit unusable(reason);
}

void RangeFetcher::fail(const DownloadError &error)
{
    if (stopped)
        return;
    stop();
    emit failed(error);
}
