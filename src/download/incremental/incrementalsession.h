#pragma once

#include "package/bytestore.h"
#include "chunkindexfetch.h"
#include "deltaindexfetch.h"
#include "chunking/chunkindex.h"
#include "delta/packagepatcher.h"
#include "download/downloaderror.h"
#include "download/tlstrust.h"
#include "planning/deltaplanner.h"
#include "planning/fetchpolicy.h"
#include "planning/incrementalplanner.h"
#include "package/packagelayout.h"
#include "package/packagetail.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class AssemblyHash;
class QFile;
class QThread;
class QNetworkAccessManager;
class RangeFetcher;

// What an incremental update does, on the thread it is created on: learns the new package's
// directory from its tail, compares it with the previous package, copies the entries that are
// the same and fetches every other byte, then proves the result before it replaces the
// previous package. Anything that does not fit ends in fallBack, so that the caller downloads
// the whole package instead.
class IncrementalSession : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        int maximumRequestsInFlight = FetchPolicy::RequestsInFlight;
        // Once the server has shown that it serves one range per request only.
        int maximumSingleRangesInFlight = 6;
        int stallTimeoutMs = 30000;
        // The rate below which the ranges count as stalled, and the deadline of each request
        // for the chunk index and the files that prove it (see TransferLimits).
        qint64 minimumBytesPerSecond = TransferLimits().minimumBytesPerSecond;
        int rateWindowMs = TransferLimits().rateWindowMs;
        int smallFileDeadlineMs = ChunkIndexFetch::DefaultDeadlineMs;
        TlsTrust tlsTrust;
        qint64 tailRequestSize = FetchPolicy::TailRequestSize;
        qint64 bytesPerRequest = FetchPolicy::BytesPerRequest;
        double maximumFetchedShare = FetchPolicy::MaximumFetchedShare;
        // Also prove the entries copied from the previous package, in the assembled package
        // (on a thread of its own, each once its copy is written, while the rest is fetched
        // and copied), not only those fetched: a previous package damaged on disk since it
        // was installed must not reach the installation.
        bool verifyCopiedEntries = true;
        // Leave the proven package at its .part file for a check of the caller's (its
        // signature), instead of putting it in place of the previous one.
        bool holdCompletedBody = false;
        // Fetch the package's chunk index and copy the chunks of changed entries that the
        // previous package holds; with a key the index must be signed (see IndexSigners).
        bool useChunkIndex = true;
        IndexSigners indexSigners;
        // With the chunk index, also fetch the description of the deltas beside the package and
        // make the changed entries it has deltas for from the previous package's entries (with
        // a key, signed like the index): entries up to this size, on this many threads.
        bool useDeltas = true;
        qint64 maximumPatchedEntrySize = DeltaPlanner::MaximumEntrySize;
        int patchingThreads = 1;
    };

    // The package at packagePath is the previous one and is replaced on success; the new one
    // is assembled at its .part file (see PartFile).
    IncrementalSession(QNetworkAccessManager *manager, const QUrl &url, const QString &packagePath,
                       const Options &options, QObject *parent = nullptr);
    ~IncrementalSession() override;

    void start();

    // Figures of the run, for benchmarks and tests.
    qint64 bytesCopied() const { return copiedBytes; }
    qint64 bytesFetched() const;
    // The bytes fetched and those of the gaps fetched with them.
    qint64 bytesTransferred() const;
    int requestCount() const;
    bool usedSingleRanges() const;
    // The server answered the first range request with the whole file (see RangeFetcher).
    bool serverServesNoRanges() const;
    // Local headers of reused entries taken as predicted rather than fetched and compared.
    int headersPredicted() const { return plan.predictedEntries.size(); }
    // Entries made from deltas, and their pieces that were fetched after all.
    int entriesPatched() const { return plannedDeltas.size(); }
    qint64 patchedBytesFetched() const { return refetchedBytes; }
    // The status the server answered the chunk index's request with (see ChunkIndexFetch).
    int indexStatus() const { return indexFetch ? indexFetch->indexStatus() : 0; }

signals:
    void progress(qlonglong bytesRead, qlonglong totalBytes);
    void finished();
    void failed(const DownloadError &error);
    void fallBack(const QString &reason);

private:
    enum class Phase { Tail, Headers, Data, Done }; // Tail: the end records and the directory

    RangeFetcher *makeRangeFetcher(const QUrl &file);
    bool readPreviousHeaders();
    void fetcherIdle();
    void continueAfterTail();
    void continueAfterDirectory();
    void startData();
    void loadPreviousIndex();
    void identifyPrevious();
    void refineWithChunks();
    void planDeltas();
    void startDeltas();
    void storeDeltaPiece(qint64 offset, const QByteArray &bytes);
    void startPatching();
    void patchingFinished();
    void fetchAllPatched(const QString &reason);
    ByteRanges patchedPieces() const;
    void fetchInstead(const ByteRanges &pieces, const QString &reason);
    bool needsPackageHash() const;
    void startAssemblyHash();
    bool provePredictedHeaders(QString *why);
    void copySome();
    void storePiece(qint64 offset, const QByteArray &bytes);
    bool writeAt(qint64 offset, const QByteArray &bytes);
    void startCopiedCheck();
    bool waitForCopy(qint64 end);
    void copiedThrough(qint64 offset);
    void handCopiesToDisk(qint64 upTo);
    bool finishCopiedCheck(QString *why);
    void completeIfDone();
    void complete();
    void reportProgress(bool force);
    void giveUp(const QString &reason);
    void stopWith(const DownloadError &error);
    // Stops all work and removes the partly assembled package.
    void halt();
    void dropFetchedIndex();

    QNetworkAccessManager *manager;
    QUrl url;
    QString packagePath;
    QString partPath;
    Options options;

    Phase phase = Phase::Tail;
    RangeFetcher *fetcher = nullptr;
    ByteStore known;
    std::unique_ptr<QFile> previousFile;
    std::optional<PackageLayout> previous;
    PackageTail newTail{ PackageLayout::MaximumDirectorySize };
    std::optional<PackageLayout> next;
    std::unique_ptr<IncrementalPlanner> planner;
    IncrementalPlan plan;
    ChunkIndexFetch *indexFetch = nullptr;
    DeltaIndexFetch *deltaFetch = nullptr;
    DeltaIndexFetch::PreviousPackage previousIdentity;
    std::optional<ChunkIndex> previousIndex;
    bool indexDescribesPackage = false;
    bool waitingForIndex = false;
    std::unique_ptr<QFile> partFile;

    QTimer copyTimer;
    int nextCopy = 0;
    qint64 copiedInCurrent = 0;
    qint64 copiedBytes = 0;
    qint64 handedToDisk = 0; // bytes of the assembled package handed to the disk's writeback
    qint64 bytesBeforeData = 0;
    qint64 totalToFetch = -1;
    QElapsedTimer sinceReport;

    std::unique_ptr<AssemblyHash> assemblyHash;
    std::unique_ptr<QThread> copiedCheck;
    std::atomic_bool cancelCopiedCheck{ false };
    bool copiedCheckPassed = false;
    QString copiedCheckError;
    // How far the copies have reached in the assembled package, for the check that follows.
    std::mutex copyProgressLock;
    std::condition_variable copyProgressed;
    qint64 copiedUpTo = 0;
    bool ended = false;

    // The deltas from the previous package, their file's URL, where each lies in the file they
    // are fetched into (in the order of plannedDeltas), and the patching once they are there.
    QVector<PlannedDelta> plannedDeltas;
    QUrl deltaUrl;
    QVector<qint64> deltaScratchOffsets;
    RangeFetcher *deltaFetcher = nullptr;
    std::unique_ptr<QFile> deltaFile;
    std::unique_ptr<QThread> patching;
    std::atomic_bool cancelPatching{ false };
    PackagePatcher::Outcome patchOutcome;
    bool patchingDone = true;
    qint64 refetchedBytes = 0;
};
