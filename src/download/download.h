#pragma once

#include "downloaderror.h"
#include "partedtransfer.h"
#include "tlstrust.h"
#include "transferwatch.h"

#include <QElapsedTimer>
#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QThread>
#include <QUrl>
#include <QVector>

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

    // From a server that answers ranges under a strong validator, the body of a file this
    // large comes over as many connections as pay, each part at its place (see
    // PartedTransfer); from any other server, and for smaller files, over one. Off by default:
    // for the package, not for the small files beside it.
    void setParallelRanges(bool parallel) { parallelRanges = parallel; }
    void setPartOptions(const PartedTransfer::Options &options) { partOptions = options; }
    static constexpr qint64 MinimumParallelSize = 4 * 1024 * 1024;
    void setMinimumParallelSize(qint64 bytes) { minimumParallelSize = bytes; }
    // How the last attempt's body came: over how many connections at most, how many it kept
    // at its end, in how many parts, and whether more than one connection paid. Read it while
    // the thread is not running.
    struct PartsSummary
    {
        int mostConnections = 1;
        int connectionsAtEnd = 1;
        int parts = 0;
        bool parallelPaid = false;
    };
    PartsSummary partsSummary() const { return summary; }

    // Mirrors: the same file at further URLs, tried in order after the first (the one given to
    // the constructor, which they follow in the list; every one ends in the same file name).
    // An attempt begins at the mirror whose bytes an earlier one left (its record names it),
    // else at the first one not left out; a mirror that fails (it cannot be reached, answers
    // with an error, stalls, breaks before it sent a byte of the body, or answers with
    // something that is not the file: a web page, a file of another size) gives way to the
    // next one within the same attempt, which fails only once every mirror has. A mirror that
    // breaks off after sending part of the body is continued where it stopped, by the next
    // attempt, as a single URL is.
    void setMirrors(const QStringList &urls);
    const QStringList &mirrorUrls() const { return mirrors; }
    // Whether a mirror may continue the bytes another one sent, where it has a file of the same
    // size: only where a check proves the whole file once it is complete (a signature). Without,
    // a mirror's bytes are never mixed with another's: the body starts over at each one.
    void setMirrorsInterchangeable(bool interchangeable) { mirrorsInterchangeable = interchangeable; }
    // Left out of every attempt until resetMirrors(): a mirror whose file a check refused.
    void leaveOutMirror(int index);
    void resetMirrors();
    bool hasMirrorLeft() const;
    // The mirror whose answer was accepted last; read it while the thread is not running.
    int mirrorIndex() const { return mirror; }
    // The mirror the next attempt begins with.
    QString nextMirrorUrl() const { return mirrors.at(firstMirror()); }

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
    // Emitted on the worker's thread when a mirror's answer is accepted for the first time in
    // an attempt, with several mirrors only: which of them serves now (from 0).
    void signalMirror(int index, int count);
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
    void sendFirstRequest();
    void sendRequest(qint64 fromByte, qint64 untilByte = -1);
    Body acceptResponse();
    Body acceptPartialContent();
    bool startOver();
    void requestAfresh();
    void saveRecord();
    void logResponse(int status) const;
    int firstMirror() const;
    bool isMirrorFailure(const DownloadError &error) const;
    bool moveToNextMirror(const DownloadError &error);
    bool isNotThePackage();
    void announceMirror();
    bool servesParts() const;
    void handOverToParts();
    void partsWritten(qint64 bytes);
    void partsFailed(const DownloadError &error);
    void partsFromAnotherFile(const QString &why);
    void reportProgress(qint64 fileBytes);
    void finishAttempt(QNetworkReply *last);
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
    bool parallelRanges = false;
    PartedTransfer::Options partOptions;
    qint64 minimumParallelSize = MinimumParallelSize;
    PartsSummary summary;
    QStringList mirrors;
    QVector<bool> leftOut;       // per mirror, until resetMirrors()
    QVector<bool> triedInAttempt; // per mirror
    int mirror = 0;              // the one the current request goes to
    int announcedMirror = -1;    // the one signalMirror last named in this attempt
    bool mirrorsInterchangeable = false;
    bool acrossMirrors = false;  // the request continues another mirror's bytes: no If-Range
    qint64 mirrorBodyBytes = 0;  // body bytes the current mirror sent in this attempt
    std::unique_ptr<BackgroundHasher> hasher;

    // State of the attempt in progress, created and used on the worker thread only.
    std::unique_ptr<PartFile> file;
    QNetworkAccessManager *manager = nullptr;
    QPointer<QNetworkReply> reply;
    PartedTransfer *parts = nullptr; // once the body comes by parts
    QEventLoop *loop = nullptr;
    TransferWatch *watch = nullptr;
    qint64 replyBytes = 0;   // body bytes the current reply brought
    QElapsedTimer replyEnded;
    qint64 resumedFrom = 0;  // bytes already on disk when the reply's body began
    qint64 requestedUntil = -1; // where the requested range ends; -1: at the file's end
    bool continuing = false;    // the request asks for a range of a body begun earlier
    qint64 fileTotal = -1;   // size of the whole file, -1 when unknown
    qint64 announced = 0;    // bytes of the file last reported by signalWritten
    double highest = 0.0;    // see highestProgress()
    bool completed = false;  // the last attempt completed the file
    Body body = Body::Undecided;
    std::optional<DownloadError> failure;
};
