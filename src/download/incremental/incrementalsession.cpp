#include "incrementalsession.h"

#include "assemblyhash.h"
#include "chunkindexfetch.h"
#include "planning/chunkplanner.h"
#include "rangefetcher.h"
#include "package/zipintegritycheck.h"

#include "download/diskwriteback.h"
#include "download/partfile.h"
#include "log/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <algorithm>

namespace {

// Copying goes in slices, between which the event loop serves the network.
constexpr qint64 CopySliceSize = 4 * 1024 * 1024;
constexpr qint64 WritebackBytes = 8 * 1024 * 1024;
constexpr int ProgressIntervalMs = 50;

// The changed entries are checked once the package is whole, when nothing else is left to do:
// one core per entry (at most four), as a large deflated one takes a core for a second or more.
int checkingThreads()
{
    return qBound(1, QThread::idealThreadCount(), 4);
}

} // namespace

IncrementalSession::IncrementalSession(QNetworkAccessManager *manager, const QUrl &url,
                                       const QString &packagePath, const Options &options,
                                       QObject *parent)
    : QObject(parent)
    , manager(manager)
    , url(url)
    , packagePath(packagePath)
    , partPath(PartFile(packagePath).partPath())
    , options(options)
{
    copyTimer.setInterval(0);
    connect(&copyTimer, &QTimer::timeout, this, &IncrementalSession::copySome);
}

IncrementalSession::~IncrementalSession()
{
    halt();
}

qint64 IncrementalSession::bytesFetched() const
{
    return (fetcher ? fetcher->bytesReceived() : 0) + (indexFetch ? indexFetch->bytesReceived() : 0)
            + (deltaFetch ? deltaFetch->bytesReceived() : 0) + (deltaFetcher ? deltaFetcher->bytesReceived() : 0);
}

qint64 IncrementalSession::bytesTransferred() const
{
    return (fetcher ? fetcher->bytesTransferred() : 0) + (deltaFetcher ? deltaFetcher->bytesTransferred() : 0);
}

int IncrementalSession::requestCount() const
{
    return (fetcher ? fetcher->requestCount() : 0) + (indexFetch ? indexFetch->requestCount() : 0)
            + (deltaFetch ? deltaFetch->requestCount() : 0) + (deltaFetcher ? deltaFetcher->requestCount() : 0);
}

bool IncrementalSession::usedSingleRanges() const
{
    return fetcher && fetcher->mode() == RangeFetcher::Mode::SingleRange;
}

bool IncrementalSession::serverServesNoRanges() const
{
    return fetcher && fetcher->servesNoRanges();
}

void IncrementalSession::start()
{
    previousFile = std::make_unique<QFile>(packagePath);
    if (!previousFile->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return giveUp(QStringLiteral("no previous package"));
    // Its directory first: a previous package that is no ZIP costs no request.
    QString why;
    previous = PackageLayout::readDirectory(*previousFile, &why);
    if (!previous)
        return giveUp(QStringLiteral("previous package unusable: %1").arg(why));

    fetcher = makeRangeFetcher(url);
    connect(fetcher, &RangeFetcher::pieceReceived, this, &IncrementalSession::storePiece);
    connect(fetcher, &RangeFetcher::idle, this, &IncrementalSession::fetcherIdle);
    connect(fetcher, &RangeFetcher::unusable, this, &IncrementalSession::giveUp);
    connect(fetcher, &RangeFetcher::failed, this, &IncrementalSession::stopWith);

    phase = Phase::Tail;
    fetcher->fetchSuffix(qMax(options.tailRequestSize, FetchPolicy::firstTailRequest(previous->tail().length())));
    if (options.useChunkIndex) {
        loadPreviousIndex();
        indexFetch = new ChunkIndexFetch(manager, url, ChunkIndexFetch::fetchedIndexPath(packagePath),
                                         options.indexSigners, this);
        TransferLimits indexLimits;
        indexLimits.stallTimeoutMs = options.stallTimeoutMs;
        indexLimits.minimumBytesPerSecond = 0; // the deadline bounds the whole request
        indexLimits.deadlineMs = options.smallFileDeadlineMs;
        indexFetch->setTransferLimits(indexLimits);
        indexFetch->setTlsTrust(options.tlsTrust);
        connect(indexFetch, &ChunkIndexFetch::finished, this, [this] {
            if (std::exchange(waitingForIndex, false))
                startData();
        });
        indexFetch->start();
        if (options.useDeltas) {
            identifyPrevious();
            deltaFetch = new DeltaIndexFetch(manager, url, packagePath + QStringLiteral(".deltas.part"), previousIdentity,
                                             options.indexSigners.required(), this);
            deltaFetch->setTransferLimits(indexLimits);
            deltaFetch->setTlsTrust(options.tlsTrust);
            connect(deltaFetch, &DeltaIndexFetch::finished, this, [this] {
                if (std::exchange(waitingForIndex, false))
                    startData();
            });
            deltaFetch->start();
        }
    }
    // The local headers are read while the request travels: it goes out from the network
    // layer's own thread.
    QMetaObject::invokeMethod(this, &IncrementalSession::readPreviousHeaders, Qt::QueuedConnection);
}

RangeFetcher *IncrementalSession::makeRangeFetcher(const QUrl &file)
{
    auto *ranges = new RangeFetcher(manager, file, this);
    ranges->setMaximumInFlight(options.maximumRequestsInFlight);
    ranges->setMaximumSingleRangesInFlight(options.maximumSingleRangesInFlight);
    ranges->setStallTimeout(options.stallTimeoutMs);
    ranges->setRateFloor(options.minimumBytesPerSecond, options.rateWindowMs);
    ranges->setBytesPerRequest(options.bytesPerRequest);
    ranges->setTlsTrust(options.tlsTrust);
    return ranges;
}

bool IncrementalSession::readPreviousHeaders()
{
    if (previous->hasLocalHeaders())
        return true;
    if (ended)
        return false;
    QString why;
    if (!previous->readLocalHeaders(*previousFile, &why)) {
        giveUp(QStringLiteral("previous package unusable: %1").arg(why));
        return false;
    }
    return true;
}

void IncrementalSession::fetcherIdle()
{
    switch (phase) {
    case Phase::Tail:
        continueAfterTail();
        break;
    case Phase::Headers:
        startData();
        break;
    case Phase::Data:
        completeIfDone();
        break;
    case Phase::Done:
        break;
    }
}

// Runs after each response while the new directory is incomplete: asks for what is missing
// (the Zip64 end record, the part of the directory before the tail) or goes on to the headers.
void IncrementalSession::continueAfterTail()
{
    ByteRanges missing;
    QString why;
    switch (newTail.advance(known, fetcher->fileSize(), &missing, &why)) {
    case PackageTail::Step::Refused:
        return giveUp(QStringLiteral("new package: %1").arg(why));
    case PackageTail::Step::Fetch:
        return fetcher->fetch(missing);
    case PackageTail::Step::Complete:
        break;
    }
    continueAfterDirectory();
}

void IncrementalSession::continueAfterDirectory()
{
    QString why;
    const ZipEnd &newEnd = newTail.end();
    const QByteArray directory = newEnd.directorySize == 0 ? QByteArray() : known.bytes(newTail.directory()).value_or(QByteArray());
    std::optional<QVector<ZipDirectoryEntry>> entries = ZipDirectoryReader::readDirectory(directory, newEnd, &why);
    if (entries)
        next = PackageLayout::fromDirectory(fetcher->fileSize(), newEnd, std::move(*entries), &why);
    if (!next)
        return giveUp(QStringLiteral("new package: %1").arg(why));
    if (!readPreviousHeaders())
        return;

    // The headers that follow from their directory records are predicted (and proven with
    // the package, see provePredictedHeaders): on a host that serves many ranges a request,
    // fetching them first would still cost a round trip or more before the first changed
    // byte moves (some nine for 2,000 entries), on one that serves a range a request some
    // 4,900 requests for a package of 5,000 files. Only the others are fetched and compared.
    planner = std::make_unique<IncrementalPlanner>(*previous, *next);
    ByteRanges headers;
    for (const ReuseCandidate &candidate : planner->candidates()) {
        if (!candidate.predictable)
            headers.add(candidate.headerRange);
    }
    headers.subtract(known.ranges());

    phase = Phase::Headers;
    if (headers.isEmpty())
        startData();
    else
        fetcher->fetch(headers);
}

void IncrementalSession::startData()
{
    if ((indexFetch && !indexFetch->isDone()) || (deltaFetch && !deltaFetch->isDone())) {
        waitingForIndex = true;
        return;
    }
    // Exactly the bytes needed: the fetcher itself fetches gaps with their neighbours where
    // that is cheaper, without handing them on, so that a copy is never overwritten.
    plan = planner->plan(known, 0, IncrementalPlanner::Headers::PredictedWhereUnseen);
    refineWithChunks();
    planDeltas();
    qint64 deltaBytes = 0;
    for (const PlannedDelta &use : qAsConst(plannedDeltas))
        deltaBytes += use.delta.deltaLength;
    const qint64 size = next->archiveSize();
    if (double(plan.fetch.totalLength() + deltaBytes) > options.maximumFetchedShare * double(size))
        return giveUp(QStringLiteral("too little of the previous package can be reused"));

    // As the download does: never follow a link someone placed there, always a new file.
    if (QFile::exists(partPath) || QFileInfo(partPath).isSymLink())
        QFile::remove(partPath);
    partFile = std::make_unique<QFile>(partPath);
    if (!partFile->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return giveUp(QStringLiteral("cannot create %1").arg(partPath));

    phase = Phase::Data;
    startAssemblyHash();
    for (auto piece = known.pieces().cbegin(); piece != known.pieces().cend(); ++piece) {
        if (!writeAt(piece.key(), piece.value()))
            return;
    }
    // Known bytes stay on disk now; the memory is better free for the data.
    known = ByteStore();

    bytesBeforeData = fetcher->bytesReceived();
    totalToFetch = plan.fetch.totalLength() + deltaBytes;
    reportProgress(true);
    if (!plan.fetch.isEmpty())
        fetcher->fetch(plan.fetch);
    startDeltas();
    startCopiedCheck();
    if (!plan.copies.isEmpty())
        copyTimer.start();
    completeIfDone();
}

// The index kept beside the previous package, when it belongs to it. Every update that puts a
// package in place, whole or from the previous one, keeps that package's index once proven, and
// only then; an index fetched but never kept is not trusted.
void IncrementalSession::loadPreviousIndex()
{
    std::optional<ChunkIndex> index = ChunkIndex::readFile(ChunkIndexFetch::keptIndexPath(packagePath));
    if (index && index->describesPackageFile(*previousFile))
        previousIndex = std::move(index);
}

// What names the previous package in a delta description: its size and the hash of its
// directory and end records.
void IncrementalSession::identifyPrevious()
{
    const ByteRange tail = previous->tail();
    if (previousFile->seek(tail.begin))
        previousIdentity = { previous->archiveSize(), tail.begin, ChunkIndex::hash(previousFile->read(tail.length())) };
}

// Entries the plan fetches whole may still share most of their bytes with the previous
// package: with the new package's chunk index, every chunk found there is copied instead.
void IncrementalSession::refineWithChunks()
{
    if (!indexFetch || !indexFetch->index())
        return;
    const ChunkIndex &index = *indexFetch->index();
    const std::optional<QByteArray> tail = known.bytes(next->tail());
    if (!tail || !index.describesPackage(next->archiveSize(), next->tail().begin, *tail)) {
        qCInfo(lcSupport) << "the chunk index is not used: it describes another package than the server's"
                          << "(" << index.packageSize << "bytes, the server's" << next->archiveSize() << ")";
        QFile::remove(ChunkIndexFetch::fetchedIndexPath(packagePath)); // not to be kept with the package
        return;
    }
    indexDescribesPackage = true;

    ChunkCatalog catalog;
    if (previousIndex)
        catalog.addIndex(*previousIndex);
    for (int entry : ChunkPlanner::storedEntriesToCut(plan, *previous, *next, index,
                                                           previousIndex ? &*previousIndex : nullptr)) {
        const PackageEntry &stored = previous->entries()[entry];
        const qint64 dataOffset = stored.directory.localHeaderOffset + stored.localHeader.size();
        if (!catalog.addStoredData(*previousFile, dataOffset, stored.directory.compressedSize))
            return;
    }
    ChunkPlanner::refine(plan, *next, index, catalog, 0);
}

// Changed entries that the deltas from the previous package make for fewer bytes than their
// pieces: with a chunk index that belongs to the package (the pieces and their hashes are its),
// and a description that belongs to it as well and, with a key, is signed by a signer of the
// index.
void IncrementalSession::planDeltas()
{
    if (!deltaFetch)
        return;
    QString why;
    std::optional<DeltaIndex> description = deltaFetch->take(indexFetch->signersOfIndex().get(), &why);
    if (!description) {
        qCInfo(lcSupport).noquote() << "no deltas:" << why;
        return;
    }
    const std::optional<QByteArray> tail = known.bytes(next->tail());
    if (!indexDescribesPackage || !tail || !description->describesPackage(next->archiveSize(), next->tail().begin, *tail)) {
        qCInfo(lcSupport) << "no deltas: the delta description or the chunk index is not the package's";
        return;
    }
    const DeltaRelease *release = description->release(previousIdentity.size, previousIdentity.directoryOffset,
                                                       previousIdentity.directoryHash);
    if (!release)
        return;
    plannedDeltas = DeltaPlanner::refine(plan, *previous, *next, *indexFetch->index(), *release,
                                         options.maximumPatchedEntrySize);
    deltaUrl = DeltaIndexFetch::deltaFileUrl(url, *release);
    qint64 deltaBytes = 0;
    qint64 pieceBytes = 0;
    for (const PlannedDelta &use : qAsConst(plannedDeltas)) {
        deltaBytes += use.delta.deltaLength;
        pieceBytes += use.patchedLength;
    }
    qCInfo(lcSupport) << "deltas:" << plannedDeltas.size() << "entries made from" << deltaBytes
                      << "bytes of deltas instead of" << pieceBytes << "bytes of their pieces";
}

// The deltas are fetched from their own file, with a range fetcher of their own, into a file
// beside the package that holds them end to end.
void IncrementalSession::startDeltas()
{
    if (plannedDeltas.isEmpty())
        return;
    patchingDone = false;
    const QString path = packagePath + QStringLiteral(".delta");
    QFile::remove(path);
    deltaFile = std::make_unique<QFile>(path);
    ByteRanges wanted;
    qint64 total = 0;
    for (const PlannedDelta &use : qAsConst(plannedDeltas)) {
        deltaScratchOffsets.append(total);
        total += use.delta.deltaLength;
        wanted.add(use.deltaRange());
    }
    if (!deltaFile->open(QIODevice::ReadWrite | QIODevice::NewOnly) || !deltaFile->resize(total)) {
        deltaFile.reset();
        return fetchAllPatched(QStringLiteral("cannot write %1").arg(path));
    }
    deltaFetcher = makeRangeFetcher(deltaUrl);
    connect(deltaFetcher, &RangeFetcher::pieceReceived, this, &IncrementalSession::storeDeltaPiece);
    connect(deltaFetcher, &RangeFetcher::idle, this, &IncrementalSession::startPatching);
    connect(deltaFetcher, &RangeFetcher::unusable, this, [this](const QString &reason) {
        fetchAllPatched(QStringLiteral("the deltas cannot be fetched: %1").arg(reason));
    });
    connect(deltaFetcher, &RangeFetcher::failed, this, &IncrementalSession::stopWith);
    deltaFetcher->fetch(wanted);
}

void IncrementalSession::storeDeltaPiece(qint64 offset, const QByteArray &bytes)
{
    const ByteRange piece{ offset, offset + bytes.size() };
    for (int i = 0; i < plannedDeltas.size(); ++i) {
        const ByteRange delta = plannedDeltas[i].deltaRange();
        const ByteRange part{ qMax(piece.begin, delta.begin), qMin(piece.end, delta.end) };
        if (part.isEmpty())
            continue;
        if (!deltaFile->seek(deltaScratchOffsets[i] + part.begin - delta.begin)
                || deltaFile->write(bytes.constData() + (part.begin - offset), part.length()) != part.length())
            return fetchAllPatched(QStringLiteral("cannot write %1").arg(deltaFile->fileName()));
    }
    reportProgress(false);
}

// Once every delta is there: the patching, on a thread of its own, while the rest is fetched and
// copied.
void IncrementalSession::startPatching()
{
    if (patchingDone || patching)
        return;
    if (!deltaFile->flush())
        return fetchAllPatched(QStringLiteral("cannot write %1").arg(deltaFile->fileName()));
    deltaFile->close();
    QVector<PackagePatcher::Task> tasks;
    for (int i = 0; i < plannedDeltas.size(); ++i)
        tasks.append(plannedDeltas[i].patchTask(deltaScratchOffsets[i]));
    const PackagePatcher::Files files{ packagePath, deltaFile->fileName(), partPath, packagePath + QStringLiteral(".entry") };
    const int threads = options.patchingThreads;
    patching.reset(QThread::create([this, tasks, files, threads] {
        patchOutcome = PackagePatcher::run(tasks, files, threads, &cancelPatching);
        QMetaObject::invokeMethod(this, &IncrementalSession::patchingFinished, Qt::QueuedConnection);
    }));
    patching->start();
}

void IncrementalSession::patchingFinished()
{
    if (patching) {
        patching->wait();
        patching.reset();
    }
    if (ended)
        return;
    if (deltaFile)
        QFile::remove(deltaFile->fileName());
    if (patchOutcome.writeFailed)
        return giveUp(QStringLiteral("cannot write %1").arg(partPath));
    qCInfo(lcSupport) << "deltas:" << patchOutcome.written << "pieces made";
    // The patcher wrote its pieces into the package by a file of its own: the hash taken while
    // the package is assembled learns of them here, or it would wait for them for ever.
    if (assemblyHash) {
        ByteRanges made = patchedPieces();
        made.subtract(patchOutcome.failed);
        for (const ByteRange &range : made.ranges())
            assemblyHash->written(range);
    }
    fetchInstead(patchOutcome.failed, patchOutcome.firstFailure);
}

ByteRanges IncrementalSession::patchedPieces() const
{
    ByteRanges pieces;
    for (const PlannedDelta &use : qAsConst(plannedDeltas)) {
        for (int piece : use.patched)
            pieces.add({ use.pieces[piece].offset, use.pieces[piece].offset + use.pieces[piece].length });
    }
    return pieces;
}

// The deltas did not arrive: every piece that was to be made from them is fetched.
void IncrementalSession::fetchAllPatched(const QString &reason)
{
    if (deltaFetcher)
        deltaFetcher->stop();
    fetchInstead(patchedPieces(), reason);
}

// Pieces that were to be made from deltas and are fetched after all; the patching is over.
void IncrementalSession::fetchInstead(const ByteRanges &pieces, const QString &reason)
{
    if (patchingDone)
        return;
    patchingDone = true;
    if (!pieces.isEmpty()) {
        qCInfo(lcSupport).noquote() << "deltas:" << pieces.totalLength() << "bytes of pieces fetched instead:" << reason;
        refetchedBytes += pieces.totalLength();
        plan.fetch.add(pieces);
        totalToFetch += pieces.totalLength();
        fetcher->fetch(pieces);
    }
    completeIfDone();
}

// The copied entries are proven in the assembled package itself, each as soon as its copy is
// written, on a thread of its own while this one fetches and copies: whatever damaged them, in
// the previous package or on the way, is found before the package is used. Nothing is written
// over them after: only what the plan fetches is written.
void IncrementalSession::startCopiedCheck()
{
    if (!options.verifyCopiedEntries || plan.reusedEntries.isEmpty())
        return;
    QVector<int> entries = plan.reusedEntries;
    const PackageLayout &layout = *next;
    std::sort(entries.begin(), entries.end(), [&layout](int a, int b) {
        return layout.entries()[a].directory.localHeaderOffset < layout.entries()[b].directory.localHeaderOffset;
    });
    // Reused entries are copied whole: each copy's end is that of its entry's extent.
    QHash<qint64, qint64> copyEnds;
    for (const CopyOperation &copy : qAsConst(plan.copies))
        copyEnds.insert(copy.target, copy.target + copy.length);
    QHash<int, qint64> ends;
    for (int entry : qAsConst(entries))
        ends.insert(entry, copyEnds.value(layout.entries()[entry].directory.localHeaderOffset, layout.archiveSize()));
    copiedCheck.reset(QThread::create([this, entries, ends] {
        ZipIntegrityCheck check(*next);
        check.setCancelFlag(&cancelCopiedCheck);
        check.setEntryGate([this, &ends](int entry) { return waitForCopy(ends.value(entry)); });
        copiedCheckPassed = check.verifyData(partPath, entries);
        copiedCheckError = check.errorString();
    }));
    copiedCheck->start();
}

// On the check's thread: waits until the copies have written everything before end.
bool IncrementalSession::waitForCopy(qint64 end)
{
    std::unique_lock<std::mutex> lock(copyProgressLock);
    copyProgressed.wait(lock, [this, end] { return copiedUpTo >= end || cancelCopiedCheck; });
    return !cancelCopiedCheck;
}

void IncrementalSession::copiedThrough(qint64 offset)
{
    {
        std::lock_guard<std::mutex> lock(copyProgressLock);
        copiedUpTo = offset;
    }
    copyProgressed.notify_all();
}

bool IncrementalSession::finishCopiedCheck(QString *why)
{
    if (!copiedCheck)
        return true;
    copiedCheck->wait();
    copiedCheck.reset();
    *why = copiedCheckError;
    return copiedCheckPassed;
}

void IncrementalSession::copySome()
{
    QByteArray buffer;
    qint64 budget = CopySliceSize;
    while (budget > 0 && nextCopy < plan.copies.size()) {
        const CopyOperation &copy = plan.copies[nextCopy];
        const qint64 length = std::min(budget, copy.length - copiedInCurrent);
        if (!previousFile->seek(copy.source + copiedInCurrent))
            return giveUp(QStringLiteral("previous package unreadable"));
        buffer = previousFile->read(length);
        if (buffer.size() != length)
            return giveUp(QStringLiteral("previous package unreadable"));
        if (!writeAt(copy.target + copiedInCurrent, buffer))
            return;
        copiedInCurrent += length;
        copiedBytes += length;
        budget -= length;
        if (copiedInCurrent == copy.length) {
            ++nextCopy;
            copiedInCurrent = 0;
        }
    }
    // Copies go in target order: everything before the next one is written.
    const qint64 copiedUpTo = nextCopy < plan.copies.size() ? plan.copies[nextCopy].target + copiedInCurrent
                                                            : next->archiveSize();
    copiedThrough(copiedUpTo);
    handCopiesToDisk(copiedUpTo);
    if (nextCopy == plan.copies.size()) {
        copyTimer.stop();
        completeIfDone();
    }
}

void IncrementalSession::storePiece(qint64 offset, const QByteArray &bytes)
{
    if (phase == Phase::Data) {
        // Only where the plan fetches: never over a copy, whatever the server sends.
        if (!plan.fetch.contains({ offset, offset + bytes.size() }))
            return giveUp(QStringLiteral("the server sent bytes that were not asked for"));
        if (!writeAt(offset, bytes))
            return;
        reportProgress(false);
    } else {
        known.add(offset, bytes);
    }
}

// The copies are most of the package: they go to the disk's writeback as they are written
// (see startDiskWriteback), so that neither the rename that replaces the previous package nor
// the flush of the staged installation waits for them.
void IncrementalSession::handCopiesToDisk(qint64 upTo)
{
    if (upTo - handedToDisk < WritebackBytes && upTo < next->archiveSize())
        return;
    startDiskWriteback(*partFile, handedToDisk, upTo - handedToDisk);
    handedToDisk = upTo;
}

bool IncrementalSession::writeAt(qint64 offset, const QByteArray &bytes)
{
    if (partFile->seek(offset) && partFile->write(bytes) == bytes.size()) {
        if (assemblyHash)
            assemblyHash->written({ offset, offset + bytes.size() });
        return true;
    }
    // A full disk stops a whole download as well; that one reports it in words.
    giveUp(QStringLiteral("cannot write %1: %2").arg(partPath, partFile->errorString()));
    return false;
}

void IncrementalSession::completeIfDone()
{
    if (ended || phase != Phase::Data || !fetcher->isIdle() || nextCopy < plan.copies.size() || !patchingDone)
        return;
    complete();
}

void IncrementalSession::complete()
{
    phase = Phase::Done;
    partFile->close();
    if (partFile->error() != QFileDevice::NoError)
        return giveUp(QStringLiteral("cannot write %1").arg(partPath));
    previousFile->close();

    ZipIntegrityCheck check(*next);
    if (!check.verifyHeaders(partPath) || !check.verifyData(partPath, plan.fetchedEntries, checkingThreads()))
        return giveUp(QStringLiteral("assembled package fails its check: %1").arg(check.errorString()));
    QString why;
    if (!finishCopiedCheck(&why))
        return giveUp(QStringLiteral("copied entries fail their check: %1").arg(why));
    if (!provePredictedHeaders(&why))
        return giveUp(QStringLiteral("predicted local headers: %1").arg(why));

    // Replace the previous package only now that the new one is whole and proven.
    if (!options.holdCompletedBody) {
        if (!PartFile(packagePath).commit())
            return giveUp(QStringLiteral("cannot rename %1").arg(partPath));
        ChunkIndexFetch::keepFetchedIndex(packagePath);
    }
    partFile.reset(); // the package now, or the caller's to check
    reportProgress(true);
    ended = true;
    emit finished();
}

// Predicted local headers agree with the server's directory by their making, and the checks
// before proved that (every header against the directory, every entry's data against its
// CRC-32): the package installs what the directory names. That they are also the server's
// bytes, the package's hash in its chunk index proves where there is one; a package signature,
// where the caller checks one, proves it over the whole file in its turn (and then the hash
// here would only repeat it).
bool IncrementalSession::needsPackageHash() const
{
    return !plan.predictedEntries.isEmpty() && indexDescribesPackage && !options.holdCompletedBody;
}

// The hash is taken while the package is assembled, as far as it is written in order: once
// the last piece is in, little is left to read.
void IncrementalSession::startAssemblyHash()
{
    if (!needsPackageHash())
        return;
    assemblyHash = std::make_unique<AssemblyHash>(partPath, next->archiveSize());
    assemblyHash->start();
}

bool IncrementalSession::provePredictedHeaders(QString *why)
{
    if (!needsPackageHash())
        return true;
    const ChunkIndex::PackageHash &expected = indexFetch->index()->packageHash;
    const QByteArray named(reinterpret_cast<const char *>(expected.data()), int(expected.size()));
    const QByteArray hash = assemblyHash->result();
    assemblyHash.reset();
    if (hash == named)
        return true;
    *why = QStringLiteral("the assembled package is not the one its chunk index names");
    return false;
}

void IncrementalSession::reportProgress(bool force)
{
    if (totalToFetch < 0)
        return;
    if (!force && sinceReport.isValid() && sinceReport.elapsed() < ProgressIntervalMs)
        return;
    sinceReport.start();
    emit progress(fetcher->bytesReceived() + (deltaFetcher ? deltaFetcher->bytesReceived() : 0),
                  bytesBeforeData + totalToFetch);
}

void IncrementalSession::giveUp(const QString &reason)
{
    if (ended)
        return;
    ended = true;
    halt();
    dropFetchedIndex();
    emit fallBack(reason);
}

void IncrementalSession::stopWith(const DownloadError &error)
{
    if (ended)
        return;
    ended = true;
    halt();
    dropFetchedIndex();
    emit failed(error);
}

// The index fetched for a package that is not assembled goes with it: only an index kept
// beside its package is ever read again.
void IncrementalSession::dropFetchedIndex()
{
    if (indexFetch)
        QFile::remove(ChunkIndexFetch::fetchedIndexPath(packagePath));
}

void IncrementalSession::halt()
{
    cancelPatching = true;
    if (patching) {
        patching->wait();
        patching.reset();
    }
    if (deltaFetcher)
        deltaFetcher->stop();
    if (deltaFetch)
        deltaFetch->abort();
    if (deltaFile) {
        deltaFile->close();
        QFile::remove(deltaFile->fileName());
    }
    if (copiedCheck) {
        {
            std::lock_guard<std::mutex> lock(copyProgressLock);
            cancelCopiedCheck = true;
        }
        copyProgressed.notify_all();
        copiedCheck->wait();
        copiedCheck.reset();
    }
    copyTimer.stop();
    assemblyHash.reset();
    if (fetcher)
        fetcher->stop();
    if (indexFetch)
        indexFetch->abort();
    if (partFile) {
        partFile->close();
        QFile::remove(partPath);
    }
    if (previousFile)
        previousFile->close();
}
