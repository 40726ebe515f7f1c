#pragma once

#include "package/byteranges.h"
#include "incrementalplanner.h"

#include "chunking/chunkindex.h"

#include <QByteArray>
#include <QHash>

class PackageLayout;
class QIODevice;

// Chunks of the previous package, found by the hash of their bytes as they lie in it: from the
// previous package's own chunk index (pieces of deflated entries and chunks of stored ones), and
// from stored entries cut into chunks here the way the publishing tool cuts them.
class ChunkCatalog
{
public:
    // Every chunk the index names; the caller has made sure it belongs to the previous package.
    void addIndex(const ChunkIndex &index);

    // Cuts the stored data at [offset, offset + length) of package into chunks and adds them.
    // False when the package cannot be read there.
    bool addStoredData(QIODevice &package, qint64 offset, qint64 length);

    // Where a chunk with this hash and length lies in the previous package; empty when none.
    ByteRange find(const IndexedChunk &chunk) const;

    int size() const { return chunks.size(); }

private:
    void add(const IndexedChunk::Hash &hash, ByteRange range);

    QHash<QByteArray, ByteRange> chunks;
};

// Turns the fetch of chunks that the previous package holds into copies. Only the entries of a
// new package's chunk index are looked at whose chunks agree with the package's directory, and
// only bytes the plan would fetch are replaced.
class ChunkPlanner
{
public:
    // The stored entries of the previous package worth cutting into chunks: those that share a
    // name with a stored, indexed entry of the new package that the plan fetches, unless the
    // previous package's own index (when there is one) already names their chunks.
    static QVector<int> storedEntriesToCut(const IncrementalPlan &plan, const PackageLayout &previous,
                                          const PackageLayout &next, const ChunkIndex &index,
                                          const ChunkIndex *previousIndex = nullptr);

    // Adds the copies to plan and takes their bytes out of its fetch, which is coalesced anew
    // with coalesceGap. Returns the number of bytes that are no longer fetched.
    static qint64 refine(IncrementalPlan &plan, const PackageLayout &next, const ChunkIndex &index,
                         const ChunkCatalog &catalog, qint64 coalesceGap);

    // Whether the index's entry agrees with the package's directory (name, place, method,
    // sizes, CRC-32).
    static bool agreesWithDirectory(const IndexedEntry &indexed, const PackageEntry &entry);
};
