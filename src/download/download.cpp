#include "download.h"

#include "httpfields.h"
#include "partfile.h"
#include "replyerror.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// A package server may move the package, but never by more than a few hops.
constexpr int MaximumRedirects = 10;

// Without a bound the network layer reads ahead of the disk and the body piles up in
// memory (hundreds of megabytes for a package of a gigabyte); with it the socket waits.
constexpr qint64 ReadBufferSize = 256 * 1024;

double &highestProgressSoFar()
{
    static double highest = 0.0;
    return highest;
}

DownloadError fileError(DownloadFailure failure, const QString &detail)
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
{
    qRegisterMetaType<DownloadError>();
}

Download::~Download() = default;

double Download::highestProgress()
{
    return highestProgressSoFar();
}

void Download::setStallTimeout(int milliseconds)
{
    stallMilliseconds = milliseconds;
}

QString Download::downloadPath() const
{
    return downloadPathFor(QUrl::fromUserInput(urlText), downloadFolder);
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

    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid()) {
        fail(fileError(DownloadFailure::InvalidUrl, url.errorString()));
    } else if (prepareBody(url)) {
        QEventLoop attemptLoop;
        QTimer attemptStallTimer;
        attemptStallTimer.setSingleShot(true);
        attemptStallTimer.setInterval(stallMilliseconds);
        // Direct: the timer fires on this thread, the worker object belongs to another.
        connect(&attemptStallTimer, &QTimer::timeout, this, &Download::stall, Qt::DirectConnection);
        loop = &attemptLoop;
        stallTimer = &attemptStallTimer;

        manager = new QNetworkAccessManager;
        requestUrl = url;
        sendRequest(file->size());
        loop->exec();

        delete manager;
        manager = nullptr;
        stallTimer = nullptr;
        loop = nullptr;
    }
    file.reset();

    if (failure) {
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
        fail(fileError(DownloadFailure::FileError, QStringLiteral("a folder is in the way: ") + path));
        return false;
    }

    file = std::make_unique<PartFile>(path);
    if (file->open(url.toString(QUrl::FullyEncoded)) < 0) {
        fail(fileError(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        return false;
    }
    return true;
}

void Download::sendRequest(qint64 fromByte)
{
    QNetworkRequest request(requestUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumRedirects);
    // The file's own bytes: offsets into a compressed transfer would not be offsets into the file.
    request.setRawHeader("Accept-Encoding", "identity");
    if (fromByte > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(fromByte) + '-');
        // The server sends the whole, new file instead of the range if it has changed since.
        request.setRawHeader("If-Range", file->record().ifRangeValidator());
    }
    resumedFrom = fromByte;
    fileTotal = -1;
    body = Body::Undecided;

    reply = manager->get(request);
    reply->setReadBufferSize(ReadBufferSize);

    // Direct connections: the slots run on this thread, where the reply lives, although
    // the worker object itself belongs to the thread that created it.
    connect(reply, &QNetworkReply::finished, this, &Download::httpFinished, Qt::DirectConnection);
    connect(reply, &QIODevice::readyRead, this, &Download::httpReadyRead, Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, &Download::networkReplyProgress,
            Qt::DirectConnection);
    // Anything that arrives is a sign of life.
    const auto alive = qOverload<>(&QTimer::start);
    connect(reply, &QNetworkReply::metaDataChanged, stallTimer, alive);
    connect(reply, &QNetworkReply::redirected, stallTimer, alive);
    connect(reply, &QIODevice::readyRead, stallTimer, alive);
    stallTimer->start();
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

    if (resumedFrom > 0) {
        if (status == 206) {
            if (continuesBody()) {
                fileTotal = file->record().total;
                return body = Body::Accepted;
            }
            requestAfresh();
            return body;
        }
        if (status == 416) {
            requestAfresh();
            return body;
        }
        if (status < 400 && !startOver())
            return body = Body::Refused;
    }
    if (status >= 400)
        return body = Body::Refused;

    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    fileTotal = length.isValid() ? length.toLongLong() : -1;
    saveRecord();
    return body = Body::Accepted;
}

bool Download::continuesBody() const
{
    const ResumeRecord &record = file->record();
    const HttpFields::ContentRange range = HttpFields::parseContentRange(reply->rawHeader("Content-Range"));
    return range.isValid() && range.first == resumedFrom && range.total == record.total
            && record.sameEntityTag(reply->rawHeader("ETag"));
}

bool Download::startOver()
{
    resumedFrom = 0;
    if (file->startOver())
        return true;
    fail(fileError(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
    reply->abort();
    return false;
}

void Download::requestAfresh()
{
    QNetworkReply *stale = reply;
    reply = nullptr;
    stale->disconnect(this);
    stale->disconnect(stallTimer);
    stale->abort();
    stale->deleteLater();

    resumedFrom = 0;
    if (!file->startOver()) {
        fail(fileError(DownloadFailure::FileError, QStringLiteral("cannot create ") + file->partPath()));
        loop->quit();
        return;
    }
    sendRequest(0);
}

void Download::saveRecord()
{
    ResumeRecord record;
    record.url = requestUrl.toString(QUrl::FullyEncoded);
    record.etag = reply->rawHeader("ETag");
    record.lastModified = reply->rawHeader("Last-Modified");
    record.total = fileTotal;
    file->saveRecord(record);
}

void Download::stall()
{
    fail(fileError(DownloadFailure::Stalled,
                   QStringLiteral("no data for %1 ms").arg(stallMilliseconds)));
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
    if (decision != Body::Accepted)
        return;
    // A full disk must not pass for a complete package: the installation would then
    // move the previous one aside for an archive that cannot be unpacked.
    if (!file->write(data)) {
        fail(fileError(DownloadFailure::DiskFull, file->errorString()));
        reply->abort();
    }
}

void Download::networkReplyProgress(qlonglong bytesRead, qlonglong totalBytes)
{
    Q_UNUSED(totalBytes) // the reply's own total covers only the range it carries
    QNetworkReply *current = reply;
    if (acceptResponse() != Body::Accepted || reply != current)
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

    double &highest = highestProgressSoFar();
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

    qDebug() << "Finished";
    stallTimer->stop();
    const bool written = file->close();

    if (failure) {
        // stalled, or the disk refused the body
    } else if (reply->error() != QNetworkReply::NoError) {
        fail(downloadErrorFromReply(*reply));
    } else if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
        // The network layer follows redirects itself and fails the reply on too many hops or
        // a downgrade from HTTPS; a target still present here was not followed.
        fail(fileError(DownloadFailure::RedirectRefused, QStringLiteral("redirect not followed")));
    } else if (!written) {
        fail(fileError(DownloadFailure::DiskFull, file->errorString()));
    } else if (fileTotal > 0 && file->size() != fileTotal) {
        fail(fileError(DownloadFailure::ConnectionClosed,
                       QStringLiteral("body ended at byte %1 of %2").arg(file->size()).arg(fileTotal)));
    } else if (!file->commit()) {
        fail(fileError(DownloadFailure::FileError, QStringLiteral("cannot replace ") + downloadPath()));
    } else {
        qDebug() << "Download finished.";
        emit signalFinished();
    }
    loop->quit();
}
