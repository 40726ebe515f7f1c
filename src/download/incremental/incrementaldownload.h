#pragma once

#include "chunkindexfetch.h"
#include "download/downloaderror.h"
#include "download/tlstrust.h"
#include "planning/deltaplanner.h"
#include "planning/fetchpolicy.h"

#include <QString>
#include <QThread>

// Updates the package in a download folder by fetching only what changed since the previous
// package there, on a thread of its own, with the signals of Download. It ends in exactly one
// of: signalFinished (the folder holds the new package, byte for byte the server's),
// signalFailed (the network broke: worth another try later), or signalFallBack (this package,
// server or previous package does not allow an incremental update: download the whole package).
class IncrementalDownload : public QThread
{
    Q_OBJECT

public:
    IncrementalDownload(QString url, QString folder, QObject *parent = nullptr);
    ~IncrementalDownload() override;

    void setMaximumRequestsInFlight(int count) { requestsInFlight = count; }
    // Once the server has shown that it serves one range per request only.
    void setMaximumSingleRangesInFlight(int count) { singleRangesInFlight = count; }
    // The certificate authorities its HTTPS requests trust.
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }
    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }
    // See IncrementalSession::Options.
    void setRateFloor(qint64 bytesPerSecond, int windowMs)
    {
        minimumBytesPerSecond = bytesPerSecond;
        rateWindowMs = windowMs;
    }
    void setSmallFileDeadline(int milliseconds) { smallFileDeadlineMs = milliseconds; }
    void setVerifyCopiedEntries(bool verify) { verifyCopied = verify; }
    // The key the package's chunk index must be signed with; empty: an unsigned index is used.
    void setPublicKey(const QByteArray &key) { indexSigners.publicKey = key; }
    // The root keys whose key list names the keys that may sign the chunk index, and the
    // installation folder that keeps the version of the newest list accepted.
    void setRootKeys(const QList<QByteArray> &keys, const QString &installFolder, qint64 minimumKeysVersion = 0)
    {
        indexSigners.rootKeys = keys;
        indexSigners.installFolder = installFolder;
        indexSigners.minimumKeysVersion = minimumKeysVersion;
    }
    void setIndexSigners(const IndexSigners &signers) { indexSigners = signers; }
    void setUseChunkIndex(bool use) { useChunkIndex = use; }
    // Whether the deltas published beside the package are used (with the chunk index only), and
    // the largest entry made from one.
    void setUseDeltas(bool use) { useDeltas = use; }
    void setMaximumPatchedEntrySize(qint64 bytes) { maximumPatchedEntrySize = bytes; }

    // A held package, once assembled and proven by its own checks, stays at partPath() instead
    // of replacing the previous one: signalFinished() then hands it to the caller, who checks
    // it (its signature) and calls commitHeldBody() or discardBody(). As Download does.
    void setHoldCompletedBody(bool hold) { holdBody = hold; }
    QString partPath() const;
    // Puts the held package in place of the previous one; false when it cannot be renamed.
    bool commitHeldBody();
    void discardBody();

    // Figures of the last run, valid once the thread has ended.
    qint64 bytesFetched() const { return fetched; }
    // The bytes fetched and the gaps fetched between them.
    qint64 bytesTransferred() const { return transferred; }
    bool usedSingleRanges() const { return singleRanges; }
    int headersPredicted() const { return predicted; }
    int entriesPatched() const { return patched; }
    // Bytes of pieces that were to be made from deltas and were fetched after all.
    qint64 patchedBytesFetched() const { return refetched; }
    qint64 bytesCopied() const { return copied; }
    int requestCount() const { return requests; }
    QString fallBackReason() const { return reason; }
    // The server answered the request for the package's chunk index with a 4xx: it has none.
    bool serverHasNoIndex() const { return indexStatus >= 400 && indexStatus < 500; }
    // The server answered a range request with the whole file: it serves no ranges.
    bool serverServesNoRanges() const { return noRanges; }

signals:
    // bytesRead and totalBytes count the bytes that travel over the network, not the package.
    void signalProgress(qlonglong bytesRead, qlonglong totalBytes, double progress);
    void signalFinished();
    void signalFailed(const DownloadError &error);
    void signalFallBack(const QString &reason);

protected:
    void run() override;

private:
    QString packagePath() const;
    void reportProgress(qlonglong bytesRead, qlonglong totalBytes);

    QString urlText;
    QString downloadFolder;
    int requestsInFlight = FetchPolicy::RequestsInFlight;
    int singleRangesInFlight = 6;
    TlsTrust tlsTrust;
    int stallTimeoutMs = 30000;
    qint64 minimumBytesPerSecond = TransferLimits().minimumBytesPerSecond;
    int rateWindowMs = TransferLimits().rateWindowMs;
    int smallFileDeadlineMs = ChunkIndexFetch::DefaultDeadlineMs;
    bool verifyCopied = true;
    bool holdBody = false;
    bool useChunkIndex = true;
    bool useDeltas = true;
    qint64 maximumPatchedEntrySize = DeltaPlanner::MaximumEntrySize;
    IndexSigners indexSigners;
    double highest = 0.0;
    qint64 fetched = 0;
    qint64 transferred = 0;
    bool singleRanges = false;
    int predicted = 0;
    int patched = 0;
    qint64 refetched = 0;
    qint64 copied = 0;
    int requests = 0;
    int indexStatus = 0;
    bool noRanges = false;
    QString reason;
};
