#include "download.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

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

} // namespace

Download::Download(QString url, QString folder, QObject *parent)
    : QThread(parent)
    , urlText(std::move(url))
    , downloadFolder(std::move(folder))
{
}

Download::~Download() = default;

double Download::highestProgress()
{
    return highestProgressSoFar();
}

void Download::run()
{
    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid()) {
        emit signalFailed({ DownloadFailure::InvalidUrl, urlText });
        return;
    }

    file = openDownloadFile(prepareDownloadPath(url));
    if (!file) {
        emit signalFailed({ DownloadFailure::FileError, urlText });
        return;
    }

    manager = new QNetworkAccessManager;
    requestUrl = url;
    sendRequest();

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    delete manager;
    manager = nullptr;
    file.reset();
}

QString Download::prepareDownloadPath(const QUrl &url)
{
    QString fileName = url.fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty())
        fileName = QStringLiteral("Update.zip");

    if (downloadFolder.isEmpty())
        downloadFolder = QCoreApplication::applicationDirPath() + QStringLiteral("/tmp");
    if (!QFileInfo(downloadFolder).isDir())
        QDir().mkpath(downloadFolder);

    const QString downloadPath = downloadFolder + QLatin1Char('/') + fileName;
    // A dangling link does not "exist", yet it would block the new file: remove it too.
    if (QFile::exists(downloadPath) || QFileInfo(downloadPath).isSymLink())
        QFile::remove(downloadPath);
    return downloadPath;
}

void Download::sendRequest()
{
    QNetworkRequest request(requestUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumRedirects);
    reply = manager->get(request);
    reply->setReadBufferSize(ReadBufferSize);

    // Direct connections: the slots run on this thread, where the reply lives, although
    // the worker object itself belongs to the thread that created it.
    connect(reply, &QNetworkReply::finished, this, &Download::httpFinished, Qt::DirectConnection);
    connect(reply, &QIODevice::readyRead, this, &Download::httpReadyRead, Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, this, &Download::networkReplyProgress,
            Qt::DirectConnection);
}

std::unique_ptr<QFile> Download::openDownloadFile(const QString &fileName)
{
    // The temporary folder may be shared with other users: never follow a link that
    // someone placed at the download path, always create a file of our own.
    auto newFile = std::make_unique<QFile>(fileName);
    if (!newFile->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return nullptr;
    return newFile;
}

void Download::httpReadyRead()
{
    if (!file)
        return;
    const QByteArray data = reply->readAll();
    // A full disk must not pass for a complete package: the installation would then
    // move the previous one aside for an archive that cannot be unpacked.
    if (file->write(data) != data.size())
        reply->abort();
}

void Download::networkReplyProgress(qlonglong bytesRead, qlonglong totalBytes)
{
    // The bytes of an error page or of a transfer that broke off are not the package;
    // reporting them would let a failed download look complete.
    if (replyHasFailed())
        return;
    // At the end of a body of undeclared length the network layer reports the bytes
    // received as the total, although the response never declared one.
    if (!reply->header(QNetworkRequest::ContentLengthHeader).isValid())
        totalBytes = -1;

    if (totalBytes <= 0) {
        emit signalProgress(bytesRead, -1, -1.0);
        return;
    }

    double progress = double(bytesRead) / double(totalBytes) * 100.0;
    if (progress > 100.0)
        progress = 100.0;
    if (!(progress > 0.0))
        progress = 0.0;

    double &highest = highestProgressSoFar();
    if (progress > highest)
        highest = progress;
    emit signalProgress(bytesRead, totalBytes, highest);
}

bool Download::replyHasFailed() const
{
    // An HTTP error status becomes the reply's error only once its body is complete.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error() != QNetworkReply::NoError || status >= 400;
}

void Download::httpFinished()
{
    qDebug() << "Finished";

    QString downloadPath;
    bool written = true;
    if (file) {
        downloadPath = QFileInfo(file->fileName()).absoluteFilePath();
        file->close();
        written = file->error() == QFileDevice::NoError;
    }

    if (reply->error() != QNetworkReply::NoError || !written) {
        if (!downloadPath.isEmpty())
            QFile::remove(downloadPath);
        DownloadError error;
        error.failure = !written ? DownloadFailure::DiskFull
                : reply->error() == QNetworkReply::ConnectionRefusedError ? DownloadFailure::ConnectionRefused
                : reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400
                        ? DownloadFailure::HttpStatus : DownloadFailure::ConnectionClosed;
        error.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        error.detail = reply->errorString();
        emit signalFailed(error);
        return;
    }

    // The network layer follows redirects itself and fails the reply on too many hops or a
    // downgrade from HTTPS; a target still present here was not followed and is no package.
    if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isNull()) {
        if (!downloadPath.isEmpty())
            QFile::remove(downloadPath);
        return;
    }

    qDebug() << "Download finished.";
    emit signalFinished();
}
