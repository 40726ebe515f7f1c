#include "deltaplanner.h"

#include <QHash>

namespace {

bool agreesWithNewEntry(const DeltaEntry &delta, const PackageEntry &entry)
{
    const ZipDirectoryEntry &directory = entry.directory;
    return directory.name == delta.name && directory.localHeaderOffset == delta.localHeaderOffset
            && directory.method == delta.method && directory.crc32 == delta.crc32
            && directory.compressedSize == delta.compressedSize && directory.uncompressedSize == delta.uncompressedSize
            && delta.dataOffset + delta.compressedSize <= entry.spanEnd;
}

bool agreesWithPreviousEntry(const DeltaEntry &delta, const PackageEntry &entry)
{
    const ZipDirectoryEntry &directory = entry.directory;
    return !entry.localHeader.bytes.isEmpty() && directory.method == delta.previousMethod
            && directory.crc32 == delta.previousCrc32 && directory.compressedSize == delta.previousCompressedSize
            && directory.uncompressedSize == delta.previousUncompressedSize && !directory.hasDataDescriptor()
            && directory.localHeaderOffset + entry.localHeader.size() + directory.compressedSize <= entry.spanEnd;
}

} // namespace

PackagePatcher::Task PlannedDelta::patchTask(qint64 deltaOffset) const
{
    PackagePatcher::Task task;
    task.previous = { previousDataOffset, delta.previousMethod, delta.previousCompressedSize,
                      delta.previousUncompressedSize, delta.previousCrc32 };
    task.deltaOffset = deltaOffset;
    task.deltaLength = delta.deltaLength;
    task.deltaHash = delta.deltaHash;
    task.method = delta.method;
    task.deflate = delta.deflate;
    task.pieces = pieces;
    task.wanted = patched;
    return task;
}

QVector<IndexedChunk> DeltaPlanner::piecesOf(const DeltaEntry &entry, const ChunkIndex &index)
{
    for (const IndexedEntry &indexed : index.entries) {
        if (indexed.localHeaderOffset != entry.localHeaderOffset)
            continue;
        const bool same = indexed.name == entry.name && indexed.method == entry.method && indexed.crc32 == entry.crc32
                && indexed.dataOffset == entry.dataOffset && indexed.compressedSize == entry.compressedSize
                && indexed.uncompressedSize == entry.uncompressedSize;
        return same ? indexed.chunks : QVector<IndexedChunk>();
    }
    IndexedChunk whole;
    whole.offset = entry.dataOffset;
    whole.length = entry.compressedSize;
    whole.uncompressedLength = entry.uncompressedSize;
    whole.hash = entry.dataHash;
    return { whole };
}

QVector<int> DeltaPlanner::fetchedPieces(const IncrementalPlan &plan, const QVector<IndexedChunk> &pieces,
                                         qint64 *fetchedBytes)
{
    ByteRanges copied;
    for (const CopyOperation &copy : plan.copies)
        copied.add({ copy.target, copy.target + copy.length });
    QVector<int> fetched;
    qint64 bytes = 0;
    for (int i = 0; i < pieces.size(); ++i) {
        const ByteRange piece{ pieces[i].offset, pieces[i].offset + pieces[i].length };
        if (piece.isEmpty() || !plan.fetch.intersects(piece) || copied.intersects(piece))
            continue;
        fetched.append(i);
        bytes += plan.fetch.intersected(piece).totalLength();
    }
    if (fetchedBytes)
        *fetchedBytes = bytes;
    return fetched;
}

QVector<PlannedDelta> DeltaPlanner::refine(IncrementalPlan &plan, const PackageLayout &previous,
                                           const PackageLayout &next, const ChunkIndex &index,
                                           const DeltaRelease &release, qint64 maximumEntrySize)
{
    QHash<qint64, int> nextByOffset;
    for (int i = 0; i < next.entries().size(); ++i)
        nextByOffset.insert(next.entries()[i].directory.localHeaderOffset, i);
    const QHash<QByteArray, int> previousByName = previous.entriesByName();

    QVector<PlannedDelta> planned;
    for (const DeltaEntry &delta : release.entries) {
        if (delta.uncompressedSize > maximumEntrySize || delta.previousUncompressedSize > maximumEntrySize)
            continue;
        const int entry = nextByOffset.value(delta.localHeaderOffset, -1);
        const int previousEntry = previousByName.value(delta.name, -1);
        if (entry < 0 || previousEntry < 0 || !plan.fetchedEntries.contains(entry)
                || !agreesWithNewEntry(delta, next.entries()[entry])
                || !agreesWithPreviousEntry(delta, previous.entries()[previousEntry]))
            continue;
        PlannedDelta use;
        use.pieces = piecesOf(delta, index);
        use.patched = fetchedPieces(plan, use.pieces, &use.patchedLength);
        if (use.patched.isEmpty() || delta.deltaLength >= use.patchedLength)
            continue;
        use.entry = entry;
        use.previousEntry = previousEntry;
        const PackageEntry &old = previous.entries()[previousEntry];
        use.previousDataOffset = old.directory.localHeaderOffset + old.localHeader.size();
        use.delta = delta;
        for (int piece : qAsConst(use.patched))
            plan.fetch.subtract({ use.pieces[piece].offset, use.pieces[piece].offset + use.pieces[piece].length });
        planned.append(use);
    }
    return planned;
}
