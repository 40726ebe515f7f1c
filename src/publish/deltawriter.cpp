/*
 * Makes the deltas that turn entries of the previous package into those of the next, and writes
 * them one after another into a single file. write asks candidates for the entries worth trying,
 * cuts that list into batches and hands each to deltasOf, which opens the old and new bytes of the
 * entries and has encode compress the new ones with zstd against the old. A delta too large beside
 * the cost of chunks comes back empty and is left out. The returned DeltaRelease locates each
 * delta by its offset, so entries and file must grow in step.
 */
#include "deltawriter.h"

#include "delta/entrybytes.h"
#include "planning/deltaplanner.h"
#include "planning/updatecost.h"

#include <QFile>
#include <QHash>

#include <zstd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

struct DeltaWriter::Candidate
{
    DeltaEntry delta; // all but the place of its delta
    // Where the old entry's data begins in the previous package. deltasOf needs it to open the old
    // bytes, and the DeltaEntry is not given it.
    qint64 previousDataOffset = 0;
    // The entry's chunks from the new index; framesFor puts the frame borders between them.
    QVector<IndexedChunk> pieces;
    qint64 chunkBytes = 0; // what the update fetches of it by chunks
};

namespace {

// The sizes of frames of whole pieces, each at most DeltaIndex::MaximumFrameContentSize
// uncompressed bytes. Empty when one piece alone is larger.
QVector<qint64> framesFor(const QVector<IndexedChunk> &pieces)
{
    QVector<qint64> frames;
    qint64 current = 0;
    for (const IndexedChunk &piece : pieces) {
        if (piece.uncompressedLength > DeltaIndex::MaximumFrameContentSize)
            return {};
        // The piece that would overflow a frame opens the next one: if the maximum were 10, pieces
        // of 4, 5 and 3 would give frames of 9 and 3. The check above ensures that a piece fits an
        // empty frame, so no frame of size 0 is added here.
        if (current + piece.uncompressedLength > DeltaIndex::MaximumFrameContentSize) {
            frames.append(current);
            current = 0;
        }
        current += piece.uncompressedLength;
    }
    if (current > 0)
        frames.append(current);
    return frames;
}

// The smallest power of two that holds the bytes, kept between 2^10 and 2^30: 1024 bytes give 10,
// 1500 give 11, and anything above 1 GiB gives 30. zstd accepts no window below 10, and 30 is the
// largest it takes on 32-bit platforms.
int windowLogFor(qint64 bytes)
{
    int log = 10;
    while ((qint64(1) << log) < bytes && log < 30)
        ++log;
    return log;
}

// Owns one zstd context for as long as a thread works. Creation may fail and leave null, which
// encode tests before use; freeing null does nothing.
struct CompressionContext
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ~CompressionContext() { ZSTD_freeCCtx(context); }
};

// One frame: the new bytes [start, start + size) from the previous bytes around them.
QByteArray compressFrame(ZSTD_CCtx *context, const uchar *previous, qint64 previousSize, const uchar *next, qint64 nextSize,
                         qint64 start, qint64 size, int level)
{
    const ByteRange dictionary = DeltaIndex::frameDictionary(previousSize, nextSize, start, size);
    // A thread uses its context for many frames, so the parameters and any state left by a failed
    // frame must go first.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    // The window spans dictionary and frame together, so that matches can reach back to the
    // dictionary's start as long as the cap of windowLogFor allows. The prefix is referenced, not
    // copied, and holds for one frame only, so it is set anew each time and the old bytes must
    // stay in place until the compression ends.
    const bool ready = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLogFor(dictionary.length() + size)))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0))
            && !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, quint64(size)))
            && !ZSTD_isError(ZSTD_CCtx_refPrefix(context, previous + dictionary.begin, size_t(dictionary.length())));
    if (!ready)
        return {};
    // zstd takes bytes that follow its dictionary in memory for one stream with it, and parses
    // them otherwise: where the new bytes' mapping happens to begin where the previous bytes end,
    // they are compressed from a copy, so that the delta does not depend on where they lie.
    const uchar *source = next + start;
    QByteArray copy;
    if (source == previous + dictionary.end) {
        copy = QByteArray(reinterpret_cast<const char *>(source), int(size));
        source = reinterpret_cast<const uchar *>(copy.constData());
    }
    // compressBound is zstd's worst case for this size, so the output cannot run out of room; the
    // array is cut to the bytes written afterwards.
    QByteArray out(int(ZSTD_compressBound(size_t(size))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(context, out.data(), size_t(out.size()), source, size_t(size));
    if (ZSTD_isError(written))
        return {};
    out.resize(int(written));
    return out;
}

// candidates asks this of the new entry and of the old one, so the limits on method and size hold
// on both sides of a delta.
bool patchable(const PackageEntry &entry)
{
    const ZipDirectoryEntry &directory = entry.directory;
    return (directory.method == IndexedEntry::Stored || directory.method == IndexedEntry::Deflated)
            && !directory.hasDataDescriptor() && entry.extentLength >= 0
            && directory.uncompressedSize <= DeltaPlanner::MaximumEntrySize;
}

// A local header varies in length with its name and extra field: one at offset 1000 with 30 fixed
// bytes, a name of 12 and no extra field puts the data at 1042.
qint64 dataOffsetOf(const PackageEntry &entry)
{
    return entry.directory.localHeaderOffset + entry.localHeader.size();
}

} // namespace

DeltaWriter::DeltaWriter(const PlannedUpdate &update, const QString &previousPackage, const QString &nextPackage,
                         const DeflateParameters &deflate)
    : update(update)
    , previousPackage(previousPackage)
    , nextPackage(nextPackage)
    , deflate(deflate)
{
}

// The changed entries an earlier one of the same name may be patched into, with what their
// pieces cost by chunks.
std::optional<QVector<DeltaWriter::Candidate>> DeltaWriter::candidates(QString *error) const
{
    const QHash<QByteArray, int> previousByName = update.previous().entriesByName();
    QFile package(nextPackage);
    if (!package.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(nextPackage, package.errorString());
        return std::nullopt;
    }
    QVector<Candidate> list;
    // Only entries the chunk plan still fetches are looked at; the others would gain nothing from
    // a delta.
    for (int index : update.byChunks().fetchedEntries) {
        const PackageEntry &entry = update.next().entries()[index];
        const int previousIndex = previousByName.value(entry.directory.name, -1);
        if (entry.directory.uncompressedSize < MinimumEntrySize || previousIndex < 0 || !patchable(entry)
                || !patchable(update.previous().entries()[previousIndex]))
            continue;
        const PackageEntry &previous = update.previous().entries()[previousIndex];
        Candidate candidate;
        DeltaEntry &delta = candidate.delta;
        delta.name = entry.directory.name;
        delta.method = entry.directory.method;
        delta.crc32 = entry.directory.crc32;
        delta.localHeaderOffset = entry.directory.localHeaderOffset;
        delta.dataOffset = dataOffsetOf(entry);
        delta.compressedSize = entry.directory.compressedSize;
        delta.uncompressedSize = entry.directory.uncompressedSize;
        delta.deflate = deflate;
        delta.previousMethod = previous.directory.method;
        delta.previousCrc32 = previous.directory.crc32;
        delta.previousCompressedSize = previous.directory.compressedSize;
        delta.previousUncompressedSize = previous.directory.uncompressedSize;
        // QFile cannot map zero bytes, so an entry without data keeps a null pointer, which is an
        // error only where there is data to map.
        uchar *data = delta.compressedSize > 0 ? package.map(delta.dataOffset, delta.compressedSize) : nullptr;
        if (delta.compressedSize > 0 && !data) {
            *error = QStringLiteral("cannot read %1: %2").arg(nextPackage, package.errorString());
            return std::nullopt;
        }
        // Hashes the data as it lies in the package, still compressed, and not the unpacked bytes.
        // The mapping is released right after, so one entry at a time is mapped.
        delta.dataHash = ChunkIndex::hash(reinterpret_cast<const char *>(data), delta.compressedSize);
        package.unmap(data);
        candidate.previousDataOffset = dataOffsetOf(previous);
        candidate.pieces = DeltaPlanner::piecesOf(delta, update.nextIndex());
        DeltaPlanner::fetchedPieces(update.byChunks(), candidate.pieces, &candidate.chunkBytes);
        // Where chunks leave nothing to fetch, no delta could cost less.
        if (candidate.chunkBytes > 0)
            list.append(candidate);
    }
    return list;
}

// The form for one source, with the same three results: nothing on a failure, an empty array when
// over the limit, otherwise the delta.
std::optional<QByteArray> DeltaWriter::encode(const uchar *previous, qint64 previousSize, const uchar *next, qint64 nextSize,
                                              const QVector<qint64> &frameSizes, int level, int threads, qint64 limit)
{
    return encode({ { previous, previousSize, next, nextSize, frameSizes, limit } }, level, threads).constFirst();
}

QVector<std::optional<QByteArray>> DeltaWriter::encode(const QVector<Source> &sources, int level, int threads)
{
    // Every frame of every source is a task of its own, taken by the next free thread; a source
    // whose frames add up to more than its limit is given up.
    struct Task
    {
        int source;
        qint64 start;
        qint64 size;
    };
    QVector<Task> tasks;
    // Frame sizes must add up to the new size, or the delta would not cover the entry: frames of 4
    // and 4 for 9 bytes leave the source incomplete, and its result is nothing.
    QVector<bool> complete(sources.size(), true);
    for (int i = 0; i < sources.size(); ++i) {
        qint64 at = 0;
        for (qint64 size : sources[i].frameSizes) {
            tasks.append({ i, at, size });
            at += size;
        }
        complete[i] = at == sources[i].nextSize;
    }
    // Sized before the threads start, so that each task writes to a slot of its own and no lock is
    // needed.
    std::vector<QByteArray> compressed(size_t(tasks.size()));
    std::vector<std::atomic<qint64>> totals(size_t(sources.size()));
    std::vector<std::atomic_bool> failed(size_t(sources.size()));
    std::atomic_int nextTask{ 0 };
    const auto work = [&] {
        CompressionContext compression;
        // The atomic increment gives each task number to one thread only, and a thread stops at
        // the first number past the end.
        for (int task = nextTask++; task < tasks.size(); task = nextTask++) {
            const Task &frame = tasks[task];
            const Source &source = sources[frame.source];
            // Totals only grow, so a source once over its limit stays over, and its other frames
            // can be skipped. Which frames get skipped depends on timing, but the outcome does
            // not: a source whose frames add up to more than the limit ends above it either way.
            if (failed[size_t(frame.source)] || totals[size_t(frame.source)] > source.limit)
                continue;
            QByteArray &out = compressed[size_t(task)];
            if (compression.context)
                out = compressFrame(compression.context, source.previous, source.previousSize, source.next,
                                    source.nextSize, frame.start, frame.size, level);
            // A zstd frame has at least a header, so empty output means a failure, be it a missing
            // context or an error in compressFrame.
            if (out.isEmpty())
                failed[size_t(frame.source)] = true;
            totals[size_t(frame.source)] += out.size();
        }
    };
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread works too: 8 threads and 3 tasks start 2 workers.
    // With threads at 0 or 1 the caller does it all.
    for (int i = 1; i < qMin(threads, int(tasks.size())); ++i)
        workers.emplace_back(work);
    work();
    // The results are plain arrays, and the workers use this function's locals by reference, so
    // all must have ended before anything is read or returned.
    for (std::thread &worker : workers)
        worker.join();

    QVector<std::optional<QByteArray>> deltas(sources.size(), QByteArray());
    for (int i = 0; i < sources.size(); ++i) {
        if (failed[size_t(i)] || !complete[i])
            deltas[i] = std::nullopt;
    }
    // Tasks were listed source by source and by rising start, so appending in that order puts the
    // frames in place, whichever thread finished first. Sources over their limit keep the empty
    // array they began with.
    for (int task = 0; task < tasks.size(); ++task) {
        const int source = tasks[task].source;
        if (deltas[source] && totals[size_t(source)] <= sources[source].limit)
            *deltas[source] += compressed[size_t(task)];
    }
    for (int i = 0; i < sources.size(); ++i) {
        if (deltas[i] && totals[size_t(i)] > sources[i].limit)
            deltas[i] = QByteArray();
    }
    return deltas;
}

// The deltas of a batch of candidates, all their frames compressed at once; for each, an empty
// one when it would not pay. Nothing on a failure.
std::optional<QVector<QByteArray>> DeltaWriter::deltasOf(const QVector<Candidate> &batch, const QString &scratchFolder,
                                                         QString *error) const
{
    // Held by pointer so that the objects stay put while the vector grows: sources keeps raw
    // pointers to their bytes, which must remain valid until encode returns.
    std::vector<std::unique_ptr<EntryBytes>> bytes;
    QVector<Source> sources;
    for (int i = 0; i < batch.size(); ++i) {
        const Candidate &candidate = batch[i];
        const DeltaEntry &delta = candidate.delta;
        bytes.push_back(std::make_unique<EntryBytes>());
        EntryBytes &previous = *bytes.back();
        bytes.push_back(std::make_unique<EntryBytes>());
        EntryBytes &next = *bytes.back();
        QString why;
        if (!previous.open(previousPackage, { candidate.previousDataOffset, delta.previousMethod, delta.previousCompressedSize,
                                              delta.previousUncompressedSize, delta.previousCrc32 },
                           scratchFolder + QStringLiteral("/previous-entry-%1").arg(i), &why)) {
            *error = QStringLiteral("%1 in %2: %3").arg(QString::fromUtf8(delta.name), previousPackage, why);
            return std::nullopt;
        }
        if (!next.open(nextPackage, { delta.dataOffset, delta.method, delta.compressedSize, delta.uncompressedSize, delta.crc32 },
                       scratchFolder + QStringLiteral("/next-entry-%1").arg(i), &why)) {
            *error = QStringLiteral("%1 in %2: %3").arg(QString::fromUtf8(delta.name), nextPackage, why);
            return std::nullopt;
        }
        // No frames where one piece alone is too large for one: no delta.
        sources.append({ previous.data(), previous.size(), next.data(), next.size(), framesFor(candidate.pieces),
                         qint64(MaximumShareOfChunks * double(candidate.chunkBytes)) });
        // Marks a source without frames. A real limit is not negative, as candidates lets through
        // only entries with chunkBytes above 0.
        if (sources.last().frameSizes.isEmpty())
            sources.last().limit = -1;
    }
    const QVector<std::optional<QByteArray>> made = encode(sources, CompressionLevel, threads);
    QVector<QByteArray> deltas;
    for (int i = 0; i < batch.size(); ++i) {
        // Must come before the test of made: without frames the sizes do not add up, so encode
        // reports such a source as failed, though here it only means that there is no delta.
        if (sources[i].limit < 0) {
            deltas.append(QByteArray());
            continue;
        }
        if (!made[i]) {
            *error = QStringLiteral("zstd failed to make the delta of %1").arg(QString::fromUtf8(batch[i].delta.name));
            return std::nullopt;
        }
        deltas.append(*made[i]);
    }
    return deltas;
}

std::optional<DeltaRelease> DeltaWriter::write(const QString &packageFile, const QString &scratchFolder, QString *error)
{
    DeltaRelease release;
    release.previousSize = update.previous().archiveSize();
    release.previousDirectoryOffset = update.previous().tail().begin;
    QFile previousFile(previousPackage);
    if (!previousFile.open(QIODevice::ReadOnly) || !previousFile.seek(release.previousDirectoryOffset)) {
        *error = QStringLiteral("cannot read %1: %2").arg(previousPackage, previousFile.errorString());
        return std::nullopt;
    }
    // Reads from the directory's offset, where the seek in the condition above left the file.
    release.previousDirectoryHash = ChunkIndex::hash(previousFile.read(update.previous().tail().length()));

    const QString deltaFile = packageFile + release.fileSuffix();
    const std::optional<QVector<Candidate>> found = candidates(error);
    if (!found)
        return std::nullopt;
    const QVector<Candidate> &list = *found;
    // Progress is measured in unpacked bytes, old and new together, as bytesOf counts them for
    // each batch, so done reaches total after the last batch.
    qint64 total = 0;
    for (const Candidate &candidate : list)
        total += candidate.delta.uncompressedSize + candidate.delta.previousUncompressedSize;
    QFile out(deltaFile);
    qint64 done = 0;
    // The loop has no step of its own: filling the batch advances first. An empty batch takes its
    // first entry whatever its size, so each round moves on. If MaximumBatchBytes were 100,
    // entries of 60, 50 and 120 would make three batches.
    for (int first = 0; first < list.size();) {
        // A batch of entries whose bytes together stay within bounds: their frames keep every
        // thread busy, and their scratch files the disk within reason.
        QVector<Candidate> batch;
        qint64 bytes = 0;
        const auto bytesOf = [](const Candidate &candidate) {
            return candidate.delta.uncompressedSize + candidate.delta.previousUncompressedSize;
        };
        while (first < list.size() && (batch.isEmpty() || (batch.size() < MaximumBatchEntries
                   && bytes + bytesOf(list[first]) <= MaximumBatchBytes))) {
            bytes += bytesOf(list[first]);
            batch.append(list[first++]);
        }
        const std::optional<QVector<QByteArray>> deltas = deltasOf(batch, scratchFolder, error);
        if (!deltas)
            return std::nullopt;
        done += bytes;
        if (progress)
            progress(done, total);
        for (int i = 0; i < batch.size(); ++i) {
            const QByteArray &delta = deltas->at(i);
            if (delta.isEmpty())
                continue;
            // Opened at the first delta that pays, so that a release without deltas does not
            // create an empty file.
            if (!out.isOpen() && !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
                return std::nullopt;
            }
            DeltaEntry entry = batch[i].delta;
            // The file size so far is where this delta begins: deltas of 300 and 200 bytes get
            // offsets 0 and 300 and leave a size of 500. The size must therefore be raised after
            // the offset is taken.
            entry.deltaOffset = release.deltaFileSize;
            entry.deltaLength = delta.size();
            entry.deltaHash = ChunkIndex::hash(delta);
            if (out.write(delta) != delta.size()) {
                *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
                return std::nullopt;
            }
            release.deltaFileSize += entry.deltaLength;
            release.entries.append(entry);
        }
    }
    // Writes may still sit in QFile's buffer, where a full disk does not show. Flushing here
    // reports that as an error, which closing the file in the destructor could not.
    if (out.isOpen() && !out.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
        return std::nullopt;
    }
    return release;
}
