#pragma once

#include "downloaderror.h"
#include "tlstrust.h"
#include "transferwatch.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QThread>
#include <QUrl>

#include <memory>
#include <optional>

class BackgroundHasher;
class PackageHasher;
class PartFile;
class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class TransferWatch;

// Fetches one file over HTTP into a download folder on a thread of its own.
// run() owns the network access manager, the reply, the file and a private event loop,
// so the body is written to disk on the worker thread as it arrives.
//
// Each start() is one attempt, and ends with signalFinished() or signalFailed(). The worker may be
// started again once its thread has finished; every attempt continues the body an earlier one
// left on disk (see PartFile) when the server still has the same file, so no byte is fetched
// twice. Waiting between attempts, and deciding whether to make another, is the caller's.
class Download : public QThread
{
    Q_OBJECT

public:
    // How long an attempt may go without receiving a byte before it gives up.
    static constexpr int DefaultStallTimeout = 30 * 1000; // milliseconds

    Download(QString url, QString folder, QObject *parent = nullptr);
    ~Download() override;

    // The highest percentage reported so far for the file being downloaded: it never decreases
    // over the attempts that build one file, and starts from 0 again for the next one (after
    // a complete file, or once the body is discarded). Read it while the thread is not running.
    double highestProgress() const;

    // Takes effect with the next start(): how slow an attempt may get before it gives up as
    // stalled (see TransferLimits; a small file gets a deadline).
    void setTransferLimits(const TransferLimits &limits) { transferLimits = limits; }
    const TransferLimits &limits() const { return transferLimits; }
    void setStallTimeout(int milliseconds);
    int stallTimeout() const { return transferLimits.stallTimeoutMs; }

    // Where a successful attempt puts the file: the folder, "/", and the URL's file name.
    QString downloadPath() const;
    // Where the body is written until it is complete: downloadPath() + ".part".
    QString partPath() const;

    // The options below take effect with the next start().

    // The certificate authorities HTTPS requests trust, on the request and every redirect.
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }
    // Trusts only these authorities instead of the system's; an empty list trusts none.
    void pinCaCertificates(const QList<QSslCertificate> &certificates) { tlsTrust = TlsTrust::pinned(certificates); }

    // A quiet worker writes no debug line and reports no progress: for a small file fetched
    // beside the package.
    void setQuiet(bool quiet);

    // A body of more than this many bytes ends the attempt with DownloadFailure::TooLarge;
    // -1 (the default) accepts any size.
    void setMaximumSize(qint64 bytes);

    // A held body is hashed while it is written (on a thread of its own, see BackgroundHasher)
    // and, once complete and closed, stays at partPath() instead of replacing the file:
    // signalFinished() then hands it to the caller, who checks it against bodyHash() and calls
    // commitHeldBody() or discardBody().
    void setHoldCompletedBody(bool hold);
    // The hash of the body written so far, once it is taken; read it only while the thread is
    // not running.
    const PackageHasher &bodyHash() const;
    // Puts the held body in place of the file; false when it cannot be renamed.
    bool commitHeldBody();
    // Started when the last attempt's reply ended, before its file was closed and put in
    // place (which may wait for the disk); read after signalFinished().
    QElapsedTimer bodyEnded() const { return replyEnded; }
    // Deletes the body an attempt left at partPath() (held or partial) and its record: the next
    // attempt starts from the first byte.
    void discardBody();

signals:
    // bytesRead counts the whole file, the bytes of earlier attempts included.
    void signalProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    // Emitted on the worker's own thread (connect directly), with the bytes from the start of
    // the file that are in it, flushed, for a reader of the file: every few hundred kilobytes
    // and when the attempt ends.
    void signalWritten(qlonglong bytes);
    // Emitted on the worker's own thread just before the body starts again from its first
    // byte (the server's file changed, or what is on disk cannot be continued): whatever was
    // read of the file is no longer its content.
    void signalRestarted();
    // Emitted once the file is complete, closed and in place (at partPath() for a held body).
    void signalFinished();
    // Emitted once at the end of an attempt that failed, as the last thing the thread does:
    // a receiver may wait() for the thread and start() it again at once. Nothing is emitted for
    // an attempt ended from outside by quit().
    void signalFailed(const DownloadError &error);

protected:
    void run() override;

private slots:
    void httpFinished();
    void httpReadyRead();
    void networkReplyProgress(qlonglong bytesRead, qlonglong totalBytes);

private:
    enum class Body { Undecided, Accepted, Refused };

    static QString downloadPathFor(const QUrl &url, const QString &folder);
    bool prepareBody(const QUrl &url);
    void sendRequest(qint64 fromByte);
    Body acceptResponse();
    Body acceptPartialContent();
    bool startOver();
    void requestAfresh();
    void saveRecord();
    void logResponse(int status) const;
    void logEnd() const;
    void stalled(const QString &why);
    void announceWritten();
    void restartBody();
    void fail(const DownloadError &error);

    QUrl requestUrl;
    QString urlText;
    QString downloadFolder;
    TransferLimits transferLimits;
    TlsTrust tlsTrust;
    bool quiet = false;
    qint64 maximumSize = -1;
    bool holdCompletedBody = false;
    std::unique_ptr<BackgroundHasher> hasher;

    // State of the attempt in progress, created and used on the worker thread only.
    std::unique_ptr<PartFile> file;
    QNetworkAccessManager *manager = nullptr;
    QPointer<QNetworkReply> reply;
    QEventLoop *loop = nullptr;
    TransferWatch *watch = nullptr;
    qint64 replyBytes = 0;   // body bytes the current reply brought
    QElapsedTimer replyEnded;
    qint64 resumedFrom = 0;  // bytes already on disk when the reply's body began
    qint64 fileTotal = -1;   // size of the whole file, -1 when unknown
    qint64 announced = 0;    // bytes of the file last reported by signalWritten
    double highest = 0.0;    // see highestProgress()
    bool completed = false;  // the last attempt completed the file
    Body body = Body::Undecided;
    std::optional<DownloadError> failure;
};
