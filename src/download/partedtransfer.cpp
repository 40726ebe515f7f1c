#include "partedtransfer.h"

#include "httpfields.h"
#include "partfile.h"
#include "replyerror.h"
#include "log/logging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// No bound on what the network layer reads ahead of a part: with one, it was seen to hold back
// the answer of a new connection for up to a second and a half while another one ran. A part
// is written as it comes, and is at most Options::maximumPartBytes long, which bounds what
// could pile up behind a slow disk.
constexpr qint64 ReadBufferSize = 0;

int statusOf(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray opaque(const QByteArray &etag)
{
    return etag.startsWith("W/") ? etag.mid(2) : etag;
}

DownloadError errorOf(DownloadFailure failure, const QString &detail)
{
    DownloadError error;
    error.failure = failure;
    error.detail = detail;
    return error;
}

} // namespace

PartedTransfer::PartedTransfer(PartFile &file, QNetworkAccessManager *manager,
                               std::function<QNetworkRequest(const QUrl &)> makeRequest, const Options &options,
                               QObject *parent)
    : QObject(parent)
    , file(file)
    , primary(manager)
    , makeRequest(std::move(makeRequest))
    , options(options)
    , controller(options.controller)
    , lanes(qMax(1, options.controller.maximum))
{
    ticker.setInterval(options.tickMs);
    connect(&ticker, &QTimer::timeout, this, &PartedTransfer::tick);
}

PartedTransfer::~PartedTransfer()
{
    stop();
}

void PartedTransfer::start(QNetworkReply *reply, const QUrl &from_url, qint64 from, qint64 until, qint64 fileTotal,
                           const QByteArray &fileEtag, const QByteArray &fileLastModified)
{
    url = from_url;
    total = fileTotal;
    etag = fileEtag;
    lastModified = fileLastModified;
    clock.start();
    recordedMs = 0;
    presentAtRecord = file.bytesPresent();

    Slot &first = lanes[0];
    first.position = from;
    first.end = until;
    first.requestEnd = until;
    first.answered = true;
    first.sentMs = 0;
    first.lastByteMs = 0;
    adopt(0, reply);
    ticker.start();
    qCInfo(lcSupport).noquote() << QStringLiteral("the body by ranges: from byte %1, %2 of %3 bytes there")
                                           .arg(from).arg(file.bytesPresent()).arg(total);

    if (reply->bytesAvailable() > 0)
        readAnswer(0);
    if (lanes[0].reply == reply && reply->isFinished())
        answerEnded(0);
}

void PartedTransfer::adopt(int slot, QNetworkReply *reply)
{
    lanes[slot].reply = reply;
    reply->setReadBufferSize(ReadBufferSize);
    connect(reply, &QIODevice::readyRead, this, [this, reply] {
        const int index = slotOf(reply);
        if (index >= 0)
            readAnswer(index);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const int index = slotOf(reply);
        if (index >= 0)
            answerEnded(index);
    });
}

int PartedTransfer::slotOf(QObject *reply) const
{
    for (int i = 0; i < lanes.size(); ++i) {
        if (lanes.at(i).reply == reply)
            return i;
    }
    return -1;
}

int PartedTransfer::inFlightOn(int manager) const
{
    int count = 0;
    for (int i = 0; i < lanes.size(); ++i)
        count += lanes.at(i).reply && managerIndex(i) == manager ? 1 : 0;
    return count;
}

int PartedTransfer::connections() const
{
    int count = 0;
    for (const Slot &slot : lanes)
        count += slot.reply ? 1 : 0;
    return count;
}

void PartedTransfer::stop()
{
    if (stopped)
        return;
    stopped = true;
    ticker.stop();
    for (int i = 0; i < lanes.size(); ++i)
        release(i);
    file.saveProgress();
}

void PartedTransfer::tick()
{
    if (stopped)
        return;
    checkStalls();
    if (stopped)
        return;
    const int before = controller.wanted();
    controller.decide(nowMs(), connections());
    const QString why = controller.takeReason();
    if (!why.isEmpty() || controller.wanted() != before)
        qCInfo(lcSupport).noquote() << QStringLiteral("ranges: %1 connection(s) wanted, %2 open: %3")
                                               .arg(controller.wanted()).arg(connections()).arg(why);
    if (controller.parallelPays())
        cutFirstConnection();
    refill();
    if (file.isWrittenByRanges() && nowMs() - recordedMs >= options.recordIntervalMs
        && file.bytesPresent() != presentAtRecord) {
        file.saveProgress();
        recordedMs = nowMs();
        presentAtRecord = file.bytesPresent();
    }
}

// Once more connections pay, one whose answer still has far more to bring than a part (the
// first connection, which ran on to the file's end) stops a part's length ahead, so that the
// next parts follow it from the front.
void PartedTransfer::cutFirstConnection()
{
    const qint64 size = partSize();
    for (Slot &slot : lanes) {
        if (slot.reply && slot.answered && slot.end - slot.position > 2 * size)
            slot.end = slot.position + size;
    }
}

void PartedTransfer::refill()
{
    if (stopped)
        return;
    const int wanted = controller.wanted();
    for (int i = 0; i < lanes.size() && connections() < wanted; ++i) {
        if (lanes.at(i).reply)
            continue;
        if (!startPart(i) && !(controller.parallelPays() && shareLongestPart() && startPart(i)))
            break;
    }
    mostAtOnce = qMax(mostAtOnce, connections());
}

// Towards the end nothing is left that no connection brings, while some connections idle: the
// one with the most still to bring stops halfway, and an idle one takes the other half. The
// slowest part no longer decides when the body is complete.
bool PartedTransfer::shareLongestPart()
{
    Slot *longest = nullptr;
    for (Slot &slot : lanes) {
        if (slot.reply && slot.answered && (!longest || slot.end - slot.position > longest->end - longest->position))
            longest = &slot;
    }
    if (!longest || longest->end - longest->position < 2 * options.minimumPartBytes)
        return false;
    longest->end = longest->position + (longest->end - longest->position) / 2;
    return true;
}

qint64 PartedTransfer::partSize() const
{
    const int open = qMax(1, connections());
    const qint64 rate = controller.rate(nowMs());
    // Long enough for the round trip between two parts to cost little, short enough for the
    // body's first bytes to grow steadily.
    const qint64 roundTrip = controller.roundTrip() >= 0 ? controller.roundTrip() : 100;
    const qint64 lasting = qMax(options.partMilliseconds, options.partRoundTrips * roundTrip);
    qint64 size = rate > 0 ? rate / open * lasting / 1000 : 4 * options.minimumPartBytes;
    size = qBound(options.minimumPartBytes, size, options.maximumPartBytes);
    // Towards the end, parts small enough for every connection to have a few.
    const qint64 left = file.missing(total).totalLength();
    return qMin(size, qMax(options.minimumPartBytes, left / (2 * qMax(1, controller.wanted()))));
}

// The bytes still missing that no connection brings. A connection that runs on to the file's
// end brings only its next part's length, as long as others may take parts from the end.
ByteRange PartedTransfer::nextPart() const
{
    ByteRanges gaps = file.missing(total);
    bool runsOn = false;
    const qint64 size = partSize();
    for (const Slot &slot : lanes) {
        if (!slot.reply)
            continue;
        if (!controller.parallelPays() && slot.requestEnd == total && slot.end - slot.position > size) {
            runsOn = true;
            gaps.subtract({ slot.position, qMin(total, slot.position + size) });
        } else {
            gaps.subtract({ slot.position, slot.end });
        }
    }
    if (gaps.isEmpty())
        return {};
    if (runsOn) {
        const ByteRange last = gaps.ranges().last();
        return { qMax(last.begin, last.end - size), last.end };
    }
    const ByteRange first = gaps.ranges().first();
    // Alone, a connection takes the whole gap: a part would only cost it a round trip.
    if (controller.wanted() == 1 && connections() == 0)
        return first;
    return { first.begin, qMin(first.end, first.begin + size) };
}

bool PartedTransfer::startPart(int index)
{
    const ByteRange part = nextPart();
    if (part.isEmpty())
        return false;
    // A connection whose answer runs over this part stops where it begins.
    for (Slot &slot : lanes) {
        if (slot.reply && slot.position <= part.begin && part.begin < slot.end)
            slot.end = part.begin;
    }
    if (part.begin != file.size())
        file.writeByRanges();

    QNetworkRequest request = makeRequest(url);
    request.setRawHeader("Range", part.end == total
                                          ? "bytes=" + QByteArray::number(part.begin) + '-'
                                          : "bytes=" + QByteArray::number(part.begin) + '-' + QByteArray::number(part.end - 1));
    request.setRawHeader("If-Range", etag.isEmpty() ? lastModified : etag);
    Slot &slot = lanes[index];
    slot = Slot();
    slot.position = part.begin;
    slot.end = part.end;
    slot.requestEnd = part.end;
    slot.sentMs = nowMs();
    slot.lastByteMs = slot.sentMs;
    const int manager = managerIndex(index);
    const int busy = inFlightOn(manager);
    slot.freshConnection = busy >= openConnections[manager];
    openConnections[manager] = qMax(openConnections[manager], busy + 1);
    adopt(index, managerFor(index)->get(request));
    return true;
}

QNetworkAccessManager *PartedTransfer::managerFor(int slot)
{
    if (slot < options.connectionsPerManager)
        return primary;
    if (!secondary)
        secondary = new QNetworkAccessManager(this);
    return secondary;
}

void PartedTransfer::readAnswer(int index)
{
    Slot &slot = lanes[index];
    QNetworkReply *reply = slot.reply;
    if (!reply || stopped)
        return;
    if (!slot.answered && !acceptAnswer(index))
        return;
    if (lanes.at(index).reply != reply)
        return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    const qint64 now = nowMs();
    slot.lastByteMs = now;
    breaks = 0;
    const qint64 useful = qMin<qint64>(data.size(), slot.end - slot.position);
    if (useful > 0) {
        if (!file.writeAt(slot.position, useful == data.size() ? data : data.left(int(useful)))) {
            fail(errorOf(DownloadFailure::DiskFull, file.errorString()));
            return;
        }
        slot.position += useful;
        controller.noteBytes(now, useful);
        emit written(useful);
        if (stopped)
            return;
    }
    if (slot.position >= slot.end && slot.requestEnd > slot.end) {
        // The rest of this answer is another connection's part, or there already.
        release(index);
        refill();
        finishIfComplete();
    }
}

// The answer's status and headers: a part of this very file, where it was asked for.
bool PartedTransfer::acceptAnswer(int index)
{
    Slot &slot = lanes[index];
    QNetworkReply &reply = *slot.reply;
    const int status = statusOf(reply);
    if (status >= 300 && status < 400)
        return false; // a redirect on its way
    const QByteArray replyEtag = reply.rawHeader("ETag");
    const QByteArray replyLastModified = reply.rawHeader("Last-Modified");
    const bool sameFile = !etag.isEmpty() ? (replyEtag.isEmpty() || opaque(replyEtag) == opaque(etag))
                                          : (replyLastModified.isEmpty() || replyLastModified == lastModified);
    if (status == 206) {
        const HttpFields::ContentRange range = HttpFields::parseContentRange(reply.rawHeader("Content-Range"));
        if (!sameFile) {
            emit fileChanged(QStringLiteral("a part came with another validator (%1)").arg(QString::fromLatin1(replyEtag.isEmpty() ? replyLastModified : replyEtag)));
            return false;
        }
        if (range.isValid() && range.total >= 0 && range.total != total) {
            emit fileChanged(QStringLiteral("a part came from a file of %1 bytes, not %2").arg(range.total).arg(total));
            return false;
        }
        if (!range.isValid() || range.first != slot.position) {
            // Parts this server sends cannot be trusted to be those asked for: one connection.
            qCInfo(lcSupport).noquote() << "ranges: a part the server did not describe or did not ask for"
                                        << reply.rawHeader("Content-Range") << "- one connection from now on";
            controller.limitTo(1);
            release(index);
            return false;
        }
        slot.answered = true;
        if (!slot.freshConnection)
            controller.noteRoundTrip(nowMs(), nowMs() - slot.sentMs);
        return true;
    }
    if (status == 200) {
        if (!sameFile) {
            emit fileChanged(QStringLiteral("the server sent a new file whole"));
            return false;
        }
        qCInfo(lcSupport) << "ranges: the server answered a part with the whole file - one connection from now on";
        controller.limitTo(1);
        release(index);
        refill();
        return false;
    }
    if (status == 416) {
        emit fileChanged(QStringLiteral("the server cannot serve a part within the file (416)"));
        return false;
    }
    return false; // an error, judged when the answer ends
}

void PartedTransfer::answerEnded(int index)
{
    QNetworkReply *reply = lanes.at(index).reply;
    if (!reply || stopped)
        return;
    readAnswer(index);
    if (stopped || lanes.at(index).reply != reply)
        return;
    Slot &slot = lanes[index];
    const int status = statusOf(*reply);
    qCInfo(lcSupport).noquote() << QStringLiteral("GET %1 %2 answered %3 up to byte %4%5")
                                           .arg(reply->url().toString(QUrl::RemoveUserInfo),
                                                QString::fromLatin1(reply->request().rawHeader("Range")))
                                           .arg(status)
                                           .arg(slot.position)
                                           .arg(reply->error() == QNetworkReply::NoError
                                                        ? QString()
                                                        : QStringLiteral(" - ") + reply->errorString());
    if (reply->error() != QNetworkReply::NoError || status >= 400) {
        const DownloadError error = downloadErrorFromReply(*reply);
        const bool refusedOneMore = (status == 429 || status == 503) && connections() > 1;
        if (refusedOneMore) {
            controller.limitTo(connections() - 1);
            release(index);
            return;
        }
        if (error.isTransient() || error.failure == DownloadFailure::Other)
            partBroke(index, error);
        else
            fail(error);
        return;
    }
    if (!slot.answered) {
        partBroke(index, errorOf(DownloadFailure::ConnectionClosed, QStringLiteral("a part ended before its answer")));
        return;
    }
    if (slot.position < slot.end) {
        partBroke(index, errorOf(DownloadFailure::ConnectionClosed,
                                 QStringLiteral("a part ended at byte %1 of %2").arg(slot.position).arg(slot.end)));
        return;
    }
    ++parts;
    release(index);
    if (file.isWrittenByRanges()) {
        file.saveProgress();
        recordedMs = nowMs();
        presentAtRecord = file.bytesPresent();
    }
    refill();
    finishIfComplete();
}

// What the part brought stays, and the rest is asked for again at once, unless the breaks come
// in a row. A transfer that never had more than its first connection ends at its break as a
// plain download does, for the download's own retry to resume.
void PartedTransfer::partBroke(int index, const DownloadError &error)
{
    release(index);
    ++breaks;
    qCInfo(lcSupport).noquote() << "ranges: a part broke off:" << error.detail;
    if (breaks >= options.breaksInARow || (connections() == 0 && mostAtOnce == 1)) {
        fail(error);
        return;
    }
    refill();
}

void PartedTransfer::checkStalls()
{
    const qint64 now = nowMs();
    for (int i = 0; i < lanes.size() && !stopped; ++i) {
        if (lanes.at(i).reply && now - lanes.at(i).lastByteMs >= options.stallTimeoutMs)
            partBroke(i, errorOf(DownloadFailure::Stalled, QStringLiteral("no data for %1 ms").arg(options.stallTimeoutMs)));
    }
}

void PartedTransfer::release(int index)
{
    Slot &slot = lanes[index];
    QNetworkReply *reply = slot.reply;
    if (!reply)
        return;
    slot.reply = nullptr;
    reply->disconnect(this);
    // An answer cut short takes its connection with it.
    if (!reply->isFinished())
        openConnections[managerIndex(index)] = qMax(0, openConnections[managerIndex(index)] - 1);
    // Perhaps from within the reply's own signal: aborted once that has returned.
    QMetaObject::invokeMethod(reply, [reply] {
        reply->abort();
        reply->deleteLater();
    }, Qt::QueuedConnection);
}

void PartedTransfer::finishIfComplete()
{
    if (stopped || !file.missing(total).isEmpty())
        return;
    stopped = true;
    ticker.stop();
    for (int i = 0; i < lanes.size(); ++i)
        release(i);
    qCInfo(lcSupport).noquote() << QStringLiteral("the body by ranges is complete: %1 parts, at most %2 connections")
                                           .arg(parts).arg(mostAtOnce);
    emit completed();
}

void PartedTransfer::fail(const DownloadError &error)
{
    if (stopped)
        return;
    stop();
    emit failed(error);
}
