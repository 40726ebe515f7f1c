#include "download.h"

#include "httpfields.h"
#include "partfile.h"
#include "replyerror.h"
#include "transferwatch.h"
#include "updaterequest.h"
#include "log/logging.h"
#include "verify/backgroundhasher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <utility>

namespace {

// Without a bound the network layer reads ahead of the disk and the body piles up in
// memory (hundreds of megabytes for a package of a gigabyte); with it the socket waits.
constexpr qint64 ReadBufferSize = 256 * 1024;
// How much of the file is written between two reports to a reader of it: the unpacking that
// follows the download reads pieces of this order.
constexpr qint64 WrittenReportBytes = 256 * 1024;

DownloadError failureOf(DownloadFailure failure, const QString &detail)
{
    DownloadError error;
    error.failure = failure;
    error.detail = detail;
    return error;
}

int httpStatus(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

Download::Download(QString url, QString folder, QObject *parent)
    : QThread(parent)
    , urlText(std::move(url))
    , downloadFolder(std::move(folder))
    , mirrors{ urlText }
    , leftOut(1, false)
    , hasher(std::make_unique<BackgroundHasher>())
{
    qRegisterMetaType<DownloadError>();
}

Download::~Download() = default;

double Download::highestProgress() const
{
    return highest;
}

void Download::setStallTimeout(int milliseconds)
{
    transferLimits.stallTimeoutMs = milliseconds;
}

QString Download::downloadPath() const
{
    return downloadPathFor(QUrl::fromUserInput(urlText), downloadFolder);
}

QString Download::partPath() const
{
    return PartFile(downloadPath()).partPath();
}

void Download::setQuiet(bool silent)
{
    quiet = silent;
}

void Download::setMaximumSize(qint64 bytes)
{
    maximumSize = bytes;
}

void Download::setHoldCompletedBody(bool hold)
{
    holdCompletedBody = hold;
}

const PackageHasher &Download::bodyHash() const
{
    return hasher->result();
}

bool Download::commitHeldBody()
{
    return PartFile(downloadPath()).commit();
}

void Download::discardBody()
{
    PartFile(downloadPath()).discard();
    hasher->reset();
    highest = 0.0;
}

void Download::setMirrors(const QStringList &urls)
{
    mirrors = urls.isEmpty() ? QStringList{ urlText } : urls;
    leftOut = QVector<bool>(mirrors.size(), false);
}

void Download::leaveOutMirror(int index)
{
    if (index >= 0 && index < leftOut.size())
        leftOut[index] = true;
}

void Download::resetMirrors()
{
    leftOut.fill(false);
}

bool Download::hasMirrorLeft() const
{
    return leftOut.contains(false);
}

// The mirror whose bytes an earlier attempt left, so that they are continued; else the first
// one not left out.
int Download::firstMirror() const
{
    if (mirrors.size() > 1) {
        const std::optional<ResumeRecord> saved = PartFile(downloadPath()).savedRecord();
        for (int i = 0; saved && i < mirrors.size(); ++i) {
            if (!leftOut.at(i) && QUrl::fromUserInput(mirrors.at(i)).toString(QUrl::FullyEncoded) == saved->url)
                return i;
        }
    }
    const int first = leftOut.indexOf(false);
    return first >= 0 ? first : 0;
}

QString Download::downloadPathFor(const QUrl &url, const QString &folder)
{
    QString fileName = url.fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty())
        fileName = QStringLiteral("Update.zip");
    const QString inFolder = folder.isEmpty()
            ? QCoreApplication::applicationDirPath() + QStringLiteral("/tmp")
            : folder;
    return inFolder + QLatin1Char('/') + fileName;
}

void Download::run()
{
    failure.reset();
    // A file that was complete is fetched anew: its progress starts from nothing.
    if (std::exchange(completed, false))
        highest = 0.0;

    mirror = firstMirror();
    triedInAttempt = QVector<bool>(mirrors.size(), false);
    triedInAttempt[mirror] = true;
    announcedMirror = -1;
    acrossMirrors = false;
    mirrorBodyBytes = 0;
    const QUrl url = QUrl::fromUserInput(mirrors.at(mirror));
    if (!url.isValid()) {
        fail(failureOf(DownloadFailure::InvalidUrl, QStringLiteral("not a valid URL: \"%1\"").arg(mirrors.at(mirror))));
    } else if (prepareBody(url)) {
        QEventLoop attemptLoop;
        TransferWatch attemptWatch;
        attemptWatch.setLimits(transferLimits);
        // Direct: the watch works on this thread, the worker object belongs to another.
        connect(&attemptWatch, &TransferWatch::tooSlow, this, &Download::stalled, Qt::DirectConnection);
        loop = &attemptLoop;
        watch = &attemptWatch;

        manager = new QNetworkAccessManager;
        requestUrl = url;
        summary = PartsSummary();
        announced = file->size();
        if (announced == 0)
            emit signalRestarted();
        sendFirstRequest();
        loop->exec();

        delete std::exchange(parts, nullptr);
        delete manager;
        manager = nullptr;
        watch = nullptr;
        loop = nullptr;
    }
    file.reset();

    if (failure) {
        if (!quiet)
            qDebug() << "Download failed:" << failure->detail;
        emit signalFailed(*failure);
    }
}

bool Download::prepareBody(const QUrl &url)
{
    const QString path = downloadPathFor(url, downloadFolder);
    const QString folder = QFileInfo(path).path();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    if (QFileInfo(path).isDir()) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("a folder is in the way: ") + path));
        return false;
    }

    file = std::make_unique<PartFile>(path);
    if (holdCompletedBody)
        file->setHasher(hasher.get());
    if (file->open(url.toString(QUrl::FullyEncoded)) < 0) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        return false;
    }
    return true;
}

// A body written by parts continues with its first gap: the parts after it are the parts'
// business once the server has answered.
void Download::sendFirstRequest()
{
    if (!file->isWrittenByRanges()) {
        sendRequest(file->size());
        return;
    }
    const qint64 total = file->record().total;
    const ByteRange gap = file->missing(total).ranges().first();
    sendRequest(gap.begin, gap.end == total ? -1 : gap.end);
}

void Download::sendRequest(qint64 fromByte, qint64 untilByte)
{
    QNetworkRequest request = UpdateRequest::make(requestUrl, tlsTrust);
    continuing = fromByte > 0 || untilByte >= 0;
    if (continuing) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(fromByte) + '-'
                                              + (untilByte >= 0 ? QByteArray::number(untilByte - 1) : QByteArray()));
        // The server sends the whole, new file instead of the range if it has changed since.
        // Another mirror's validator means nothing to this one: its size must match instead,
        // and the check of the whole file proves the rest.
        if (!acrossMirrors)
            request.setRawHeader("If-Range", file->record().ifRangeValidator());
    }
    resumedFrom = fromByte;
    requestedUntil = untilByte;
    fileTotal = -1;
    replyBytes = 0;
    body = Body::Undecided;

    reply = manager->get(request);
    reply->setReadBufferSize(ReadBufferSize);

    // Direct connections: the slots run on this thread, where the reply lives, although
    // the worker object itself belongs to the thread that created it.
    connect(reply, &QNetworkReply::finished, this, &Download::httpFinished, Qt::DirectConnection);
    connect(reply, &QIODevice::readyRead, this, &Download::httpReadyRead, Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, &Download::networkReplyProgress,
            Qt::DirectConnection);
    // Anything that arrives is a sign of life (the body's bytes are noted in httpReadyRead).
    connect(reply, &QNetworkReply::metaDataChanged, watch, &TransferWatch::noteSignOfLife);
    connect(reply, &QNetworkReply::redirected, watch, &TransferWatch::noteSignOfLife);
    watch->start();
}

// Decides, once the reply's status is known, whether its body is the file's: a resumed body
// goes on only where it left off and for the same file; otherwise it starts over, in the same
// reply when the server sends the whole file, else with a fresh request at once (the server
// answered, so there is nothing to wait for). Error pages are never the file's.
Download::Body Download::acceptResponse()
{
    if (body != Body::Undecided || !reply)
        return body;
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return body;
    const int status = httpStatus(*reply);
    logResponse(status);

    if (status == 206) {
        acceptPartialContent();
        if (body == Body::Accepted && servesParts())
            handOverToParts();
        return body;
    }
    if (status == 416 && continuing) {
        qCInfo(lcSupport) << "the server cannot continue from byte" << resumedFrom << "(416): the whole file again";
        requestAfresh();
        return body;
    }
    if (status >= 400)
        return body = Body::Refused;
    if (isNotThePackage())
        return body;
    if (continuing) {
        qCInfo(lcSupport).noquote() << "the server sent the whole file instead of the rest from byte" << resumedFrom
                                    << "(its file changed, or it does not serve ranges): starting over";
        if (!startOver())
            return body;
    }

    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    fileTotal = length.isValid() ? length.toLongLong() : -1;
    saveRecord();
    body = Body::Accepted;
    announceMirror();
    if (servesParts())
        handOverToParts();
    return body;
}

// Among mirrors, an answer may be a web page (a portal's, a host's notice) where the package
// should be: it is not taken for the package, and the next mirror is asked.
bool Download::isNotThePackage()
{
    if (mirrors.size() < 2)
        return false;
    const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().trimmed().toLower();
    if (!type.startsWith("text/html"))
        return false;
    fail(failureOf(DownloadFailure::NotThePackage, QStringLiteral("a web page (%1), not the package")
                                                           .arg(QString::fromLatin1(type))));
    body = Body::Refused;
    reply->abort();
    return true;
}

void Download::announceMirror()
{
    if (mirrors.size() < 2 || announcedMirror == mirror)
        return;
    announcedMirror = mirror;
    qCInfo(lcSupport).noquote() << loggedUrl(QUrl::fromUserInput(mirrors.at(mirror))) << "serves";
    emit signalMirror(mirror, mirrors.size());
}

// A mirror that cannot serve gives way to the next; one that broke off after sending part of
// the body is continued later, where it stopped.
bool Download::isMirrorFailure(const DownloadError &error) const
{
    switch (error.failure) {
    case DownloadFailure::ConnectionRefused:
    case DownloadFailure::HostNotFound:
    case DownloadFailure::TimedOut:
    case DownloadFailure::Stalled:
    case DownloadFailure::HttpStatus:
    case DownloadFailure::Tls:
    case DownloadFailure::RedirectRefused:
    case DownloadFailure::NotThePackage:
    case DownloadFailure::Other:
        return true;
    case DownloadFailure::ConnectionClosed:
        return mirrorBodyBytes == 0;
    default:
        return false;
    }
}

// Within the attempt, the next mirror not tried yet: it continues the bytes there where the
// mirrors are interchangeable, and starts the body over otherwise.
bool Download::moveToNextMirror(const DownloadError &error)
{
    if (mirrors.size() < 2 || !isMirrorFailure(error))
        return false;
    int next = -1;
    for (int step = 1; step < mirrors.size() && next < 0; ++step) {
        const int candidate = (mirror + step) % mirrors.size();
        if (!leftOut.at(candidate) && !triedInAttempt.at(candidate))
            next = candidate;
    }
    if (next < 0)
        return false;
    qCInfo(lcSupport).noquote() << loggedUrl(QUrl::fromUserInput(mirrors.at(mirror))) << "failed:" << error.detail
                                << "- next:" << loggedUrl(QUrl::fromUserInput(mirrors.at(next)));
    if (PartedTransfer *old = std::exchange(parts, nullptr)) {
        old->stop();
        old->deleteLater();
    }
    if (QNetworkReply *gone = reply) {
        reply = nullptr;
        gone->disconnect(this);
        gone->disconnect(watch);
        gone->abort();
        gone->deleteLater();
    }
    failure.reset();
    mirror = next;
    triedInAttempt[next] = true;
    requestUrl = QUrl::fromUserInput(mirrors.at(next));
    mirrorBodyBytes = 0;
    const ResumeRecord &record = file->record();
    acrossMirrors = mirrorsInterchangeable && record.total > 0 && file->bytesPresent() > 0;
    if (acrossMirrors) {
        sendFirstRequest();
        return true;
    }
    restartBody();
    if (!file->startOver()) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        loop->quit();
        return true;
    }
    sendRequest(0);
    return true;
}

// A file large enough, from a server that serves ranges of it under a validator that vouches
// for every range's bytes.
bool Download::servesParts() const
{
    if (!parallelRanges || quiet || fileTotal < qMax<qint64>(1, minimumParallelSize))
        return false;
    if (file->record().ifRangeValidator().isEmpty())
        return false;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return false;
    return httpStatus(*reply) == 206 || reply->rawHeader("Accept-Ranges").trimmed().toLower() == "bytes";
}

// From now on the body is the parts' business: this answer is their first connection.
void Download::handOverToParts()
{
    QNetworkReply *first = reply;
    reply = nullptr;
    first->disconnect(this);
    first->disconnect(watch);

    PartedTransfer::Options options = partOptions;
    options.stallTimeoutMs = transferLimits.stallTimeoutMs;
    const TlsTrust trust = tlsTrust;
    parts = new PartedTransfer(*file, manager, [trust](const QUrl &url) { return UpdateRequest::make(url, trust); },
                               options);
    // Direct: the transfer works on this thread, the worker object belongs to another.
    connect(parts, &PartedTransfer::written, this, &Download::partsWritten, Qt::DirectConnection);
    connect(parts, &PartedTransfer::completed, this, [this] { finishAttempt(nullptr); }, Qt::DirectConnection);
    connect(parts, &PartedTransfer::failed, this, &Download::partsFailed, Qt::DirectConnection);
    connect(parts, &PartedTransfer::fileChanged, this, &Download::partsFromAnotherFile, Qt::DirectConnection);
    const ResumeRecord &record = file->record();
    const QByteArray strongEtag = record.etag.startsWith("W/") ? QByteArray() : record.etag;
    parts->start(first, first->url(), resumedFrom, requestedUntil >= 0 ? requestedUntil : fileTotal, fileTotal,
                 strongEtag, record.lastModified);
}

// The watch sees the parts as one transfer: no byte on any of them is a stall, and so is a
// trickle over all of them.
void Download::partsWritten(qint64 bytes)
{
    watch->noteBytes(bytes);
    mirrorBodyBytes += bytes;
    reportProgress(file->bytesPresent());
    if (file->size() - announced >= WrittenReportBytes)
        announceWritten();
}

void Download::partsFailed(const DownloadError &error)
{
    fail(error);
    finishAttempt(nullptr);
}

// The server's file changed under the parts: the body starts over with the new file.
void Download::partsFromAnotherFile(const QString &why)
{
    qCInfo(lcSupport).noquote() << "the body starts over:" << why;
    PartedTransfer *old = std::exchange(parts, nullptr);
    old->stop();
    old->deleteLater();
    restartBody();
    if (!file->startOver()) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        finishAttempt(nullptr);
        return;
    }
    sendRequest(0);
}

Download::Body Download::acceptPartialContent()
{
    const HttpFields::ContentRange range = HttpFields::parseContentRange(reply->rawHeader("Content-Range"));
    if (continuing) {
        const ResumeRecord &record = file->record();
        if (range.isValid() && range.first == resumedFrom && range.total == record.total
            && (acrossMirrors || record.sameEntityTag(reply->rawHeader("ETag")))) {
            fileTotal = range.total;
            // This mirror's validators from now on, for the parts and the attempts to come.
            if (std::exchange(acrossMirrors, false))
                saveRecord();
            announceMirror();
            return body = Body::Accepted;
        }
        if (acrossMirrors && range.isValid() && range.total >= 0) {
            fail(failureOf(DownloadFailure::NotThePackage,
                           QStringLiteral("a file of %1 bytes, not %2").arg(range.total).arg(record.total)));
            body = Body::Refused;
            reply->abort();
            return body;
        }
        qCInfo(lcSupport) << "the server sent another part or another file than the rest from byte" << resumedFrom
                          << ": the whole file again";
        requestAfresh();
        return body;
    }
    // A range nobody asked for can only be the file's beginning.
    if (range.isValid() && range.first == 0 && range.total > 0) {
        fileTotal = range.total;
        saveRecord();
        announceMirror();
        return body = Body::Accepted;
    }
    fail(failureOf(DownloadFailure::Other, QStringLiteral("a part of the file that was not asked for")));
    body = Body::Refused;
    reply->abort();
    return body;
}

bool Download::startOver()
{
    resumedFrom = 0;
    requestedUntil = -1;
    continuing = false;
    restartBody();
    if (file->startOver())
        return true;
    fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
    body = Body::Refused;
    reply->abort();
    return false;
}

void Download::requestAfresh()
{
    QNetworkReply *stale = reply;
    reply = nullptr;
    stale->disconnect(this);
    stale->disconnect(watch);
    stale->abort();
    stale->deleteLater();

    resumedFrom = 0;
    restartBody();
    if (!file->startOver()) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        loop->quit();
        return;
    }
    sendRequest(0);
}

void Download::logResponse(int status) const
{
    const QByteArray range = continuing ? reply->request().rawHeader("Range") : QByteArray("whole file");
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    qCInfo(lcSupport).noquote() << "GET" << loggedUrl(reply->url()) << range << "answered"
                                << status << "with" << (length.isValid() ? length.toString() : QStringLiteral("unknown"))
                                << (contentRange.isEmpty() ? QByteArray("bytes") : "bytes, " + contentRange);
}

// What really came, beside what the answer announced: a cut transfer must not read as a whole one.
void Download::logEnd() const
{
    const QString error = reply->error() == QNetworkReply::NoError ? QString()
                                                                     : QStringLiteral(" - ") + replyErrorText(*reply);
    qCInfo(lcSupport).noquote() << "GET" << loggedUrl(reply->url())
                                << QStringLiteral("ended with %1 bytes received%2").arg(replyBytes).arg(error);
}

void Download::saveRecord()
{
    ResumeRecord record;
    record.url = requestUrl.toString(QUrl::FullyEncoded);
    // The ETag as it is, which tells a changed file even when weak; a date only when it can
    // vouch for the bytes of a range.
    record.etag = reply->rawHeader("ETag");
    record.lastModified = HttpFields::strongValidators(reply->rawHeader("ETag"), reply->rawHeader("Last-Modified"),
                                                       reply->rawHeader("Date"), QDateTime::currentDateTimeUtc())
                                  .lastModified;
    record.total = fileTotal;
    file->saveRecord(record);
}

void Download::stalled(const QString &why)
{
    fail(failureOf(DownloadFailure::Stalled, why));
    if (parts) {
        parts->stop();
        finishAttempt(nullptr);
    } else if (reply) {
        reply->abort();
    }
}

void Download::fail(const DownloadError &error)
{
    // The first reason is the real one: an abort that follows it only reports itself.
    if (!failure)
        failure = error;
}

void Download::httpReadyRead()
{
    QNetworkReply *current = reply;
    const Body decision = acceptResponse();
    if (reply != current)
        return; // replaced by a fresh request, or handed over to the parts
    if (!reply->isOpen())
        return; // refused and aborted: nothing more is read
    const QByteArray data = reply->readAll();
    replyBytes += data.size();
    watch->noteBytes(data.size());
    if (decision != Body::Accepted)
        return;
    mirrorBodyBytes += data.size();
    if (maximumSize >= 0 && (fileTotal > maximumSize || file->size() + data.size() > maximumSize)) {
        fail(failureOf(DownloadFailure::TooLarge,
                       QStringLiteral("the body is larger than %1 bytes").arg(maximumSize)));
        reply->abort();
        return;
    }
    // A full disk must not pass for a complete package: the installation would then
    // move the previous one aside for an archive that cannot be unpacked.
    if (!file->write(data)) {
        fail(failureOf(DownloadFailure::DiskFull, file->errorString()));
        reply->abort();
        return;
    }
    if (file->size() - announced >= WrittenReportBytes)
        announceWritten();
}

void Download::announceWritten()
{
    if (!file->flush())
        return;
    announced = file->size();
    emit signalWritten(announced);
}

void Download::restartBody()
{
    announced = 0;
    emit signalRestarted();
}

void Download::networkReplyProgress(qlonglong bytesRead, qlonglong totalBytes)
{
    Q_UNUSED(totalBytes) // the reply's own total covers only the range it carries
    QNetworkReply *current = reply;
    if (acceptResponse() != Body::Accepted || reply != current || quiet)
        return;
    // The bytes of a transfer that broke off are not the package; reporting them would let
    // a failed download look complete.
    if (reply->error() != QNetworkReply::NoError)
        return;

    reportProgress(resumedFrom + bytesRead);
}

void Download::reportProgress(qint64 fileBytes)
{
    if (fileTotal <= 0) {
        emit signalProgress(fileBytes, -1, -1.0);
        return;
    }

    double progress = double(fileBytes) / double(fileTotal) * 100.0;
    if (progress > 100.0)
        progress = 100.0;
    if (!(progress > 0.0))
        progress = 0.0;

    if (progress > highest)
        highest = progress;
    emit signalProgress(fileBytes, fileTotal, highest);
}

void Download::httpFinished()
{
    QNetworkReply *current = reply;
    acceptResponse();
    if (reply != current)
        return; // replaced by a fresh request, or handed over to the parts
    finishAttempt(reply);
}

// The attempt's end, after its last answer (none for a body by parts).
void Download::finishAttempt(QNetworkReply *last)
{
    if (mirrors.size() > 1) {
        std::optional<DownloadError> error = failure;
        if (!error && last && last->error() != QNetworkReply::NoError)
            error = downloadErrorFromReply(*last);
        if (error && moveToNextMirror(*error))
            return;
    }
    replyEnded.start();
    if (!quiet)
        qDebug() << "Finished";
    watch->stop();
    if (last)
        logEnd();
    if (parts)
        summary = { parts->mostConnections(), parts->wantedConnections(), parts->partsFetched(), parts->parallelPaid() };
    if (body == Body::Accepted)
        announceWritten();
    const bool written = file->close();

    if (failure) {
        // stalled, or the disk refused the body
    } else if (last && last->error() != QNetworkReply::NoError) {
        fail(downloadErrorFromReply(*last));
    } else if (last && !last->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
        // The network layer follows redirects itself and fails the reply on too many hops or
        // a downgrade from HTTPS; a target still present here was not followed.
        fail(failureOf(DownloadFailure::RedirectRefused, QStringLiteral("redirect not followed")));
    } else if (!written) {
        fail(failureOf(DownloadFailure::DiskFull, file->errorString()));
    } else if (fileTotal > 0 && file->size() != fileTotal) {
        fail(failureOf(DownloadFailure::ConnectionClosed,
                       QStringLiteral("body ended at byte %1 of %2").arg(file->size()).arg(fileTotal)));
    } else if (!holdCompletedBody && !file->commit()) {
        fail(failureOf(DownloadFailure::FileError, QStringLiteral("cannot replace ") + downloadPath()));
    } else {
        completed = true;
        if (!quiet)
            qDebug() << "Download finished.";
        emit signalFinished();
    }
    loop->quit();
}
