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

    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid()) {
        fail(failureOf(DownloadFailure::InvalidUrl, QStringLiteral("not a valid URL: \"%1\"").arg(urlText)));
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
        announced = file->size();
        if (announced == 0)
            emit signalRestarted();
        sendRequest(file->size());
        loop->exec();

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

void Download::sendRequest(qint64 fromByte)
{
    QNetworkRequest request = UpdateRequest::make(requestUrl, tlsTrust);
    if (fromByte > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(fromByte) + '-');
        // The server sends the whole, new file instead of the range if it has changed since.
        request.setRawHeader("If-Range", file->record().ifRangeValidator());
    }
    resumedFrom = fromByte;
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

    if (status == 206)
        return acceptPartialContent();
    if (status == 416 && resumedFrom > 0) {
        qCInfo(lcSupport) << "the server cannot continue from byte" << resumedFrom << "(416): the whole file again";
        requestAfresh();
        return body;
    }
    if (status >= 400)
        return body = Body::Refused;
    if (resumedFrom > 0) {
        qCInfo(lcSupport).noquote() << "the server sent the whole file instead of the rest from byte" << resumedFrom
                                    << "(its file changed, or it does not serve ranges): starting over";
        if (!startOver())
            return body;
    }

    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    fileTotal = length.isValid() ? length.toLongLong() : -1;
    saveRecord();
    return body = Body::Accepted;
}

Download::Body Download::acceptPartialContent()
{
    const HttpFields::ContentRange range = HttpFields::parseContentRange(reply->rawHeader("Content-Range"));
    if (resumedFrom > 0) {
        const ResumeRecord &record = file->record();
        if (range.isValid() && range.first == resumedFrom && range.total == record.total
            && record.sameEntityTag(reply->rawHeader("ETag"))) {
            fileTotal = range.total;
            return body = Body::Accepted;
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
    const QByteArray range = resumedFrom > 0 ? "bytes=" + QByteArray::number(resumedFrom) + '-' : "whole file";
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
    if (reply)
        reply->abort();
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
        return; // replaced by a fresh request
    const QByteArray data = reply->readAll();
    replyBytes += data.size();
    watch->noteBytes(data.size());
    if (decision != Body::Accepted)
        return;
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

    const qlonglong fileBytes = resumedFrom + bytesRead;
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
        return; // replaced by a fresh request

    replyEnded.start();
    if (!quiet)
        qDebug() << "Finished";
    watch->stop();
    logEnd();
    if (body == Body::Accepted)
        announceWritten();
    const bool written = file->close();

    if (failure) {
        // stalled, or the disk refused the body
    } else if (reply->error() != QNetworkReply::NoError) {
        fail(downloadErrorFromReply(*reply));
    } else if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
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
