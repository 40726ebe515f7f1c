#include "rangefetcher.h"

#include "download/replyerror.h"
#include "log/logging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

constexpr int MaximumRedirects = 10;
constexpr qint64 ReadBufferSize = 256 * 1024;

QByteArray rangeHeader(const RangeFetcher::Job &job)
{
    if (job.suffixLength > 0)
        return "bytes=-" + QByteArray::number(job.suffixLength);
    QByteArray header = "bytes=";
    for (int i = 0; i < job.ranges.size(); ++i) {
        if (i > 0)
            header += ',';
        header += QByteArray::number(job.ranges[i].begin) + '-' + QByteArray::number(job.ranges[i].end - 1);
    }
    return header;
}

bool isWeak(const QByteArray &etag)
{
    return etag.startsWith("W/");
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

} // namespace

RangeFetcher::RangeFetcher(QNetworkAccessManager *manager, const QUrl &url, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , url(url)
{
}

RangeFetcher::~RangeFetcher()
{
    stop();
}

void RangeFetcher::fetch(const ByteRanges &ranges, qint64 bytesPerJob)
{
    Job job;
    qint64 jobBytes = 0;
    for (const ByteRange &range : ranges.ranges()) {
        if (!job.ranges.isEmpty()
                && (job.ranges.size() == MaximumRangesPerRequest || jobBytes + range.length() > bytesPerJob)) {
            queue.enqueue(job);
            job = {};
            jobBytes = 0;
        }
        job.ranges.append(range);
        jobBytes += range.length();
    }
    if (!job.ranges.isEmpty())
        queue.enqueue(job);
    startJobs();
}

void RangeFetcher::fetch(const Job &job)
{
    queue.enqueue(job);
    startJobs();
}

void RangeFetcher::stop()
{
    stopped = true;
    queue.clear();
    const QList<QNetworkReply *> replies = transfers.keys();
    transfers.clear();
    for (QNetworkReply *reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void RangeFetcher::startJobs()
{
    // Until the first response has named the validator, later requests would go without it.
    const bool validatorKnown = size >= 0;
    while (!stopped && !queue.isEmpty() && transfers.size() < maximumInFlight
           && (validatorKnown || transfers.isEmpty()))
        send(queue.dequeue());
}

void RangeFetcher::send(const Job &job)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumRedirects);
    request.setTransferTimeout(stallTimeoutMs);
    request.setRawHeader("Range", rangeHeader(job));
    // Byte positions are those of the file itself, never of a compressed form of it.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!etag.isEmpty())
        request.setRawHeader("If-Range", etag);
    else if (!lastModified.isEmpty())
        request.setRawHeader("If-Range", lastModified);

    QNetworkReply *reply = manager->get(request);
    reply->setReadBufferSize(ReadBufferSize);
    auto transfer = std::make_shared<Transfer>();
    transfer->job = job;
    transfers.insert(reply, transfer);
    ++requests;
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
        transfer->parser = RangeResponseParser();
        transfer->received = ByteRanges();
    }
    // Redirects pass through here too; only the final answer counts.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400)
        return;
    if (status == 206) {
        if (!acceptResponse(reply, *transfer))
            return;
        transfer->accepted = true;
        return;
    }
    if (status == 200) {
        // The whole file is coming: no use here, and not worth waiting for.
        giveUp(QStringLiteral("the server answered a range request with the whole file"));
        return;
    }
    if (status == 416) {
        giveUp(QStringLiteral("the server cannot serve the ranges (416)"));
        return;
    }
    // Errors are judged when the reply finishes, with its error state.
}

bool RangeFetcher::acceptResponse(QNetworkReply *reply, Transfer &transfer)
{
    if (!checkValidator(reply))
        return false;
    if (!transfer.parser.begin(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                               reply->rawHeader("Content-Range"))) {
        giveUp(transfer.parser.errorString());
        return false;
    }
    if (size >= 0 && transfer.parser.total() >= 0 && transfer.parser.total() != size) {
        giveUp(QStringLiteral("the file changed its size between requests"));
        return false;
    }
    if (size < 0) {
        size = transfer.parser.total();
        if (size < 0) {
            giveUp(QStringLiteral("the first response does not name the file's size"));
            return false;
        }
        startJobs(); // the validator is known now
    }
    return true;
}

bool RangeFetcher::checkValidator(QNetworkReply *reply)
{
    const QByteArray responseEtag = reply->rawHeader("ETag");
    const QByteArray responseLastModified = reply->rawHeader("Last-Modified");
    if (size < 0) {
        // A weak ETag cannot be used in If-Range; Last-Modified can.
        if (!responseEtag.isEmpty() && !isWeak(responseEtag))
            etag = responseEtag;
        else if (!responseLastModified.isEmpty())
            lastModified = responseLastModified;
        else {
            giveUp(QStringLiteral("the server names no validator for the file"));
            return false;
        }
        return true;
    }
    const bool changed = !etag.isEmpty() ? (!responseEtag.isEmpty() && responseEtag != etag)
                                         : (!responseLastModified.isEmpty() && responseLastModified != lastModified);
    if (changed) {
        giveUp(QStringLiteral("the file changed on the server"));
        return false;
    }
    return true;
}

void RangeFetcher::replyReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const std::shared_ptr<Transfer> transfer = transfers.value(reply);
    if (!transfer || !transfer->accepted)
        return;
    const QByteArray data = reply->readAll();
    const bool good = transfer->parser.feed(data, [this, &transfer](qint64 offset, const QByteArray &bytes) {
        if (stopped)
            return;
        transfer->received.add({ offset, offset + bytes.size() });
        received += bytes.size();
        emit pieceReceived(offset, bytes);
    });
    if (!good && !stopped)
        giveUp(transfer->parser.errorString());
}

void RangeFetcher::replyFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const std::shared_ptr<Transfer> transfer = transfers.take(reply);
    reply->deleteLater();
    if (!transfer || stopped)
        return;
    finishTransfer(reply, *transfer);
    if (stopped)
        return;
    if (isIdle())
        emit idle();
    else
        startJobs();
}

void RangeFetcher::finishTransfer(QNetworkReply *reply, Transfer &transfer)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCInfo(lcSupport).noquote() << "GET" << rangeHeader(transfer.job) << "answered" << status << "with"
                                << reply->header(QNetworkRequest::ContentLengthHeader).toString()
                                << (reply->error() == QNetworkReply::NoError ? QStringLiteral("bytes")
                                                                             : QStringLiteral("bytes, ") + reply->errorString());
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
    // each round brings something.
    if (transfer.job.suffixLength > 0)
        return;
    ByteRanges missing;
    for (const ByteRange &range : transfer.job.ranges)
        missing.add(range);
    missing.subtract(transfer.received);
    if (missing.isEmpty())
        return;
    if (transfer.received.isEmpty()) {
        giveUp(QStringLiteral("the server sent none of the requested ranges"));
        return;
    }
    Job rest;
    rest.ranges = missing.ranges();
    queue.prepend(rest);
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
