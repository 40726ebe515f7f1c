/*
 * Runs one IncrementalSession on a thread of its own and passes its outcome on as this object's
 * signals. run() builds the network manager, the session and an event loop on the new thread,
 * starts the session from that loop and leaves it when the session finishes, fails or falls back.
 * The session's figures are then copied into plain members, which have no lock and are to be read
 * once the thread has ended. With a held body the caller settles the result afterwards through
 * commitHeldBody() or discardBody().
 */
#include "incrementaldownload.h"

#include "chunkindexfetch.h"
#include "incrementalsession.h"

#include "download/partfile.h"
#include "log/logging.h"

#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QUrl>

IncrementalDownload::IncrementalDownload(QString url, QString folder, QObject *parent)
    : QThread(parent)
    , urlText(std::move(url))
    , downloadFolder(std::move(folder))
{
    // Signals leave the worker thread, and a queued connection can carry a DownloadError only when
    // its type is registered.
    qRegisterMetaType<DownloadError>();
}

IncrementalDownload::~IncrementalDownload() = default;

QString IncrementalDownload::packagePath() const
{
    // Decoded, so my%20file.bin is stored as "my file.bin". A URL ending in a slash has no file
    // name and gives an empty path, which run() answers with a fallback.
    const QString fileName = QUrl::fromUserInput(urlText).fileName(QUrl::FullyDecoded);
    if (fileName.isEmpty() || downloadFolder.isEmpty())
        return QString();
    return downloadFolder + QLatin1Char('/') + fileName;
}

QString IncrementalDownload::partPath() const
{
    return PartFile(packagePath()).partPath();
}

bool IncrementalDownload::commitHeldBody()
{
    // The package goes first: if it cannot be put in place, the previous package keeps its own
    // index. The result of the index step is not passed on, as the new package is in place by
    // then.
    if (!PartFile(packagePath()).commit())
        return false;
    ChunkIndexFetch::keepFetchedIndex(packagePath());
    return true;
}

// The index fetched for the package goes with it.
void IncrementalDownload::discardBody()
{
    PartFile(packagePath()).discard();
    QFile::remove(ChunkIndexFetch::fetchedIndexPath(packagePath()));
}

void IncrementalDownload::run()
{
    // A thread object can be started again, and reportProgress() never lowers highest, so it has
    // to begin at zero.
    highest = 0.0;
    indexStatus = 0;
    noRanges = false;
    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid() || packagePath().isEmpty()) {
        reason = QStringLiteral("no package to update from");
        emit signalFallBack(reason);
        return;
    }

    // Created here because a network manager must be used on the thread it belongs to; declared
    // before the session, so it outlives it.
    QNetworkAccessManager manager;
    IncrementalSession::Options options;
    options.maximumRequestsInFlight = requestsInFlight;
    options.maximumSingleRangesInFlight = singleRangesInFlight;
    options.tlsTrust = tlsTrust;
    options.stallTimeoutMs = stallTimeoutMs;
    options.minimumBytesPerSecond = minimumBytesPerSecond;
    options.rateWindowMs = rateWindowMs;
    options.smallFileDeadlineMs = smallFileDeadlineMs;
    options.verifyCopiedEntries = verifyCopied;
    options.holdCompletedBody = holdBody;
    options.useChunkIndex = useChunkIndex;
    options.indexSigners = indexSigners;
    IncrementalSession session(&manager, url, packagePath(), options);

    QEventLoop loop;
    // Everything below lives on this thread: direct connections throughout.
    connect(&session, &IncrementalSession::progress, this, &IncrementalDownload::reportProgress,
            Qt::DirectConnection);
    // The receiver is this QThread object, which normally belongs to the thread that created it:
    // an automatic connection would queue the handler there instead of running it beside the loop.
    connect(&session, &IncrementalSession::finished, this, [this, &loop] {
        // The same lines as a whole download that succeeds.
        qDebug() << "Finished";
        qDebug() << "Download finished.";
        emit signalFinished();
        loop.quit();
    }, Qt::DirectConnection);
    connect(&session, &IncrementalSession::failed, this, [this, &loop](const DownloadError &error) {
        // Also set for a network failure, so fallBackReason() gives the error's detail after
        // signalFailed().
        reason = error.detail;
        emit signalFailed(error);
        loop.quit();
    }, Qt::DirectConnection);
    connect(&session, &IncrementalSession::fallBack, this, [this, &loop](const QString &why) {
        reason = why;
        emit signalFallBack(why);
        loop.quit();
    }, Qt::DirectConnection);

    // Started from the loop, so that an end reported at once still finds it running.
    QMetaObject::invokeMethod(&session, &IncrementalSession::start, Qt::QueuedConnection);
    loop.exec();

    // Copied after the outcome signal was emitted, so a slot connected directly to it still sees
    // the earlier values.
    fetched = session.bytesFetched();
    transferred = session.bytesTransferred();
    singleRanges = session.usedSingleRanges();
    predicted = session.headersPredicted();
    copied = session.bytesCopied();
    requests = session.requestCount();
    indexStatus = session.indexStatus();
    noRanges = session.serverServesNoRanges();
    qCInfo(lcSupport) << "from the previous package:" << copied << "bytes copied," << fetched << "bytes fetched in"
                      << requests << "requests," << predicted << "local headers predicted";
}

void IncrementalDownload::reportProgress(qlonglong bytesRead, qlonglong totalBytes)
{
    if (totalBytes <= 0)
        return;
    double progress = double(bytesRead) / double(totalBytes) * 100.0;
    if (progress > 100.0)
        progress = 100.0;
    if (!(progress > 0.0))
        progress = 0.0;
    // The percentage never falls, even when the total grows: 50 of 100 bytes gives 50, and 50 of
    // 200 would give 25 but is still reported as 50. The byte counts are passed on unchanged.
    if (progress > highest)
        highest = progress;
    emit signalProgress(bytesRead, totalBytes, highest);
}
