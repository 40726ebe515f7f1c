#include "chunkplanner.h"

#include "package/packagelayout.h"

#include "chunking/contentchunker.h"

#include <QIODevice>

#include <algorithm>

namespace {

QByteArray key(const IndexedChunk::Hash &hash)
{
    return QByteArray(reinterpret_cast<const char *>(hash.data()), int(hash.size()));
}

QHash<qint64, int> entriesByOffset(const PackageLayout &layout)
{
    QHash<qint64, int> map;
    for (int i = 0; i < layout.entries().size(); ++i)
        map.insert(layout.entries()[i].directory.localHeaderOffset, i);
    return map;
}

} // namespace

void ChunkCatalog::add(const IndexedChunk::Hash &hash, ByteRange range)
{
    // The first place found is as good as any other with the same bytes.
    const QByteArray k = key(hash);
    if (!chunks.contains(k))
        chunks.insert(k, range);
}

void ChunkCatalog::addIndex(const ChunkIndex &index)
{
    for (const IndexedEntry &entry : index.entries) {
        for (const IndexedChunk &chunk : entry.chunks)
            add(chunk.hash, { chunk.offset, chunk.offset + chunk.length });
    }
}

bool ChunkCatalog::addStoredData(QIODevice &package, qint64 offset, qint64 length)
{
    if (!package.seek(offset))
        return false;
    ChunkReader reader(package, length);
    const char *data = nullptr;
    qint64 size = 0;
    qint64 at = offset;
    while (reader.next(&data, &size)) {
        add(ChunkIndex::hash(data, size), { at, at + size });
        at += size;
    }
    return !reader.failed() && at == offset + length;
}

ByteRange ChunkCatalog::find(const IndexedChunk &chunk) const
{
    const ByteRange range = chunks.value(key(chunk.hash));
    return range.length() == chunk.length ? range : ByteRange{};
}

bool ChunkPlanner::agreesWithDirectory(const IndexedEntry &indexed, const PackageEntry &entry)
{
    const ZipDirectoryEntry &directory = entry.directory;
    return directory.name == indexed.name && directory.localHeaderOffset == indexed.localHeaderOffset
            && directory.method == indexed.method && directory.crc32 == indexed.crc32
            && directory.compressedSize == indexed.compressedSize
            && directory.uncompressedSize == indexed.uncompressedSize
            && indexed.dataOffset + indexed.compressedSize <= entry.spanEnd;
}

QVector<int> ChunkPlanner::storedEntriesToCut(const IncrementalPlan &plan, const PackageLayout &previous,
                                              const PackageLayout &next, const ChunkIndex &index,
                                              const ChunkIndex *previousIndex)
{
    QHash<qint64, const IndexedEntry *> previouslyIndexed;
    if (previousIndex) {
        for (const IndexedEntry &entry : previousIndex->entries)
            previouslyIndexed.insert(entry.localHeaderOffset, &entry);
    }
    QHash<QByteArray, int> previousByName;
    for (int i = 0; i < previous.entries().size(); ++i) {
        const PackageEntry &entry = previous.entries()[i];
        const IndexedEntry *indexed = previouslyIndexed.value(entry.directory.localHeaderOffset);
        if (indexed && agreesWithDirectory(*indexed, entry))
            continue; // its chunks are in the catalog already
        if (entry.directory.method == IndexedEntry::Stored && entry.directory.compressedSize > 0)
            previousByName.insert(entry.directory.name, i);
    }
    const QHash<qint64, int> nextByOffset = entriesByOffset(next);
    QVector<int> list;
    for (const IndexedEntry &indexed : index.entries) {
        const int match = previousByName.value(indexed.name, -1);
        const int entry = nextByOffset.value(indexed.localHeaderOffset, -1);
        if (indexed.method != IndexedEntry::Stored || match < 0 || entry < 0
                || !plan.fetchedEntries.contains(entry))
            continue;
        list.append(match);
    }
    return list;
}

qint64 ChunkPlanner::refine(IncrementalPlan &plan, const PackageLayout &next, const ChunkIndex &index,
                            const ChunkCatalog &catalog, qint64 coalesceGap)
{
    const qint64 fetchedBefore = plan.fetch.totalLength();
    const QHash<qint64, int> nextByOffset = entriesByOffset(next);

    QVector<CopyOperation> chunkCopies;
    for (const IndexedEntry &indexed : index.entries) {
        const int entry = nextByOffset.value(indexed.localHeaderOffset, -1);
        if (entry < 0 || !agreesWithDirectory(indexed, next.entries()[entry]))
            continue;
        for (const IndexedChunk &chunk : indexed.chunks) {
            const ByteRange target{ chunk.offset, chunk.offset + chunk.length };
            if (!plan.fetch.contains(target))
                continue;
            const ByteRange source = catalog.find(chunk);
            if (source.isEmpty())
                continue;
            chunkCopies.append({ source.begin, target.begin, target.length() });
            plan.fetch.subtract(target);
        }
    }
    if (chunkCopies.isEmpty())
        return 0;

    plan.fetch.coalesce(coalesceGap);
    // Where coalescing took in a chunk again, the server's copy of it is used.
    for (const CopyOperation &copy : qAsConst(chunkCopies)) {
        const ByteRange extent{ copy.target, copy.target + copy.length };
        ByteRanges parts{ extent };
        parts.subtract(plan.fetch);
        for (const ByteRange &part : parts.ranges())
            plan.copies.append({ copy.source + (part.begin - copy.target), part.begin, part.length() });
    }
    std::sort(plan.copies.begin(), plan.copies.end(),
              [](const CopyOperation &a, const CopyOperation &b) { return a.target < b.target; });
    return fetchedBefore - plan.fetch.totalLength();
}
