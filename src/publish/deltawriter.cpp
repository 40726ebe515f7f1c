#include "deltawriter.h"

#include "delta/entrybytes.h"
#include "planning/deltaplanner.h"
#include "planning/updatecost.h"

#include <QFile>
#include <QHash>

#include <zstd.h>

#include <atomic>
#include <thread>
#include <vector>

struct DeltaWriter::Candidate
{
    DeltaEntry delta; // all but the place of its delta
    qint64 previousDataOffset = 0;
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

int windowLogFor(qint64 bytes)
{
    int log = 10;
    while ((qint64(1) << log) < bytes && log < 30)
        ++log;
    return log;
}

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
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    const bool ready = !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLogFor(dictionary.length() + size)))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1))
            && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0))
            && !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, quint64(size)))
            && !ZSTD_isError(ZSTD_CCtx_refPrefix(context, previous + dictionary.begin, size_t(dictionary.length())));
    if (!ready)
        return {};
    QByteArray out(int(ZSTD_compressBound(size_t(size))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(context, out.data(), size_t(out.size()), next + start, size_t(size));
    if (ZSTD_isError(written))
        return {};
    out.resize(int(written));
    return out;
}

bool patchable(const PackageEntry &entry)
{
    const ZipDirectoryEntry &directory = entry.directory;
    return (directory.method == IndexedEntry::Stored || directory.method == IndexedEntry::Deflated)
            && !directory.hasDataDescriptor() && entry.extentLength >= 0
            && directory.uncompressedSize <= DeltaPlanner::MaximumEntrySize;
}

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
        uchar *data = delta.compressedSize > 0 ? package.map(delta.dataOffset, delta.compressedSize) : nullptr;
        if (delta.compressedSize > 0 && !data) {
            *error = QStringLiteral("cannot read %1: %2").arg(nextPackage, package.errorString());
            return std::nullopt;
        }
        delta.dataHash = ChunkIndex::hash(reinterpret_cast<const char *>(data), delta.compressedSize);
        package.unmap(data);
        candidate.previousDataOffset = dataOffsetOf(previous);
        candidate.pieces = DeltaPlanner::piecesOf(delta, update.nextIndex());
        for (int piece : DeltaPlanner::fetchedPieces(update.byChunks().fetch, candidate.pieces))
            candidate.chunkBytes += candidate.pieces[piece].length;
        if (candidate.chunkBytes > 0)
            list.append(candidate);
    }
    return list;
}

// The delta of one candidate; an empty one when it would not pay, nothing on a failure.
std::optional<QByteArray> DeltaWriter::deltaOf(const Candidate &candidate, const QString &scratchFolder, QString *error) const
{
    const DeltaEntry &delta = candidate.delta;
    const QVector<qint64> frames = framesFor(candidate.pieces);
    if (frames.isEmpty())
        return QByteArray();
    EntryBytes previous;
    EntryBytes next;
    QString why;
    if (!previous.open(previousPackage, { candidate.previousDataOffset, delta.previousMethod, delta.previousCompressedSize,
                                          delta.previousUncompressedSize, delta.previousCrc32 },
                       scratchFolder + QStringLiteral("/previous-entry"), &why)) {
        *error = QStringLiteral("%1 in %2: %3").arg(QString::fromUtf8(delta.name), previousPackage, why);
        return std::nullopt;
    }
    if (!next.open(nextPackage, { delta.dataOffset, delta.method, delta.compressedSize, delta.uncompressedSize, delta.crc32 },
                   scratchFolder + QStringLiteral("/next-entry"), &why)) {
        *error = QStringLiteral("%1 in %2: %3").arg(QString::fromUtf8(delta.name), nextPackage, why);
        return std::nullopt;
    }

    const qint64 limit = qint64(MaximumShareOfChunks * double(candidate.chunkBytes));
    const std::optional<QByteArray> bytes = encode(previous.data(), previous.size(), next.data(), next.size(), frames,
                                                   CompressionLevel, threads, limit);
    if (!bytes)
        *error = QStringLiteral("zstd failed to make the delta of %1").arg(QString::fromUtf8(delta.name));
    return bytes;
}

std::optional<QByteArray> DeltaWriter::encode(const uchar *previous, qint64 previousSize, const uchar *next, qint64 nextSize,
                                              const QVector<qint64> &frameSizes, int level, int threads, qint64 limit)
{
    QVector<qint64> starts;
    qint64 at = 0;
    for (qint64 size : frameSizes) {
        starts.append(at);
        at += size;
    }
    if (at != nextSize)
        return std::nullopt;
    std::vector<QByteArray> compressed(size_t(frameSizes.size()));
    std::atomic_int nextFrame{ 0 };
    std::atomic<qint64> total{ 0 };
    std::atomic_bool failed{ false };
    const auto work = [&] {
        CompressionContext compression;
        for (int frame = nextFrame++; frame < frameSizes.size() && !failed && total <= limit; frame = nextFrame++) {
            QByteArray &out = compressed[size_t(frame)];
            if (compression.context)
                out = compressFrame(compression.context, previous, previousSize, next, nextSize, starts[frame],
                                    frameSizes[frame], level);
            if (out.isEmpty())
                failed = true;
            total += out.size();
        }
    };
    std::vector<std::thread> workers;
    for (int i = 1; i < qMin(threads, int(frameSizes.size())); ++i)
        workers.emplace_back(work);
    work();
    for (std::thread &worker : workers)
        worker.join();
    if (failed)
        return std::nullopt;
    if (total > limit)
        return QByteArray();
    QByteArray bytes;
    bytes.reserve(int(total));
    for (const QByteArray &frame : compressed)
        bytes += frame;
    return bytes;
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
    release.previousDirectoryHash = ChunkIndex::hash(previousFile.read(update.previous().tail().length()));

    const QString deltaFile = packageFile + release.fileSuffix();
    const std::optional<QVector<Candidate>> found = candidates(error);
    if (!found)
        return std::nullopt;
    const QVector<Candidate> &list = *found;
    qint64 total = 0;
    for (const Candidate &candidate : list)
        total += candidate.delta.uncompressedSize;
    QFile out(deltaFile);
    qint64 done = 0;
    for (const Candidate &candidate : list) {
        const std::optional<QByteArray> bytes = deltaOf(candidate, scratchFolder, error);
        if (!bytes)
            return std::nullopt;
        done += candidate.delta.uncompressedSize;
        if (progress)
            progress(done, total);
        if (bytes->isEmpty())
            continue;
        if (!out.isOpen() && !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
            return std::nullopt;
        }
        DeltaEntry entry = candidate.delta;
        entry.deltaOffset = release.deltaFileSize;
        entry.deltaLength = bytes->size();
        entry.deltaHash = ChunkIndex::hash(*bytes);
        if (out.write(*bytes) != bytes->size()) {
            *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
            return std::nullopt;
        }
        release.deltaFileSize += entry.deltaLength;
        release.entries.append(entry);
    }
    if (out.isOpen() && !out.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(deltaFile, out.errorString());
        return std::nullopt;
    }
    return release;
}
