#pragma once

#include "incrementalplanner.h"

#include "chunking/chunkindex.h"
#include "delta/deltaindex.h"
#include "delta/packagepatcher.h"

#include <QVector>

// A changed entry that is made from its previous bytes and a delta instead of fetched: the
// pieces the plan would fetch are patched; those the previous package holds stay copies.
struct PlannedDelta
{
    int entry = -1;              // in the new package's directory
    int previousEntry = -1;      // in the previous package's directory
    qint64 previousDataOffset = 0;
    DeltaEntry delta;
    QVector<IndexedChunk> pieces; // every piece of the entry, in order
    QVector<int> patched;         // the pieces made from the delta
    qint64 patchedLength = 0;     // the bytes the plan fetched of them

    ByteRange deltaRange() const { return { delta.deltaOffset, delta.deltaOffset + delta.deltaLength }; }
    // The patching of its pieces, with its delta at deltaOffset of the file the deltas are
    // fetched into.
    PackagePatcher::Task patchTask(qint64 deltaOffset) const;
};

// Decides which changed entries an update makes from deltas: those whose delta costs fewer bytes
// than the pieces the plan fetches of them, within the bound of what an updater patches.
class DeltaPlanner
{
public:
    // Entries this large (before or after) go by chunks: an updater maps the previous entry and
    // holds one frame of the new one.
    static constexpr qint64 MaximumEntrySize = 512 * 1024 * 1024;

    // The pieces of an entry: its chunks in the chunk index, or its whole data as one piece
    // where the index does not cut it. Empty when the index names the entry otherwise.
    static QVector<IndexedChunk> piecesOf(const DeltaEntry &entry, const ChunkIndex &index);

    // The pieces the plan fetches bytes of and copies none of (the rest of such a piece is known
    // already: the end of the package, a local header), and the bytes it fetches of them.
    static QVector<int> fetchedPieces(const IncrementalPlan &plan, const QVector<IndexedChunk> &pieces,
                                      qint64 *fetchedBytes = nullptr);

    // Takes the pieces made from deltas out of the plan's fetch and returns what to patch.
    // previous must have its local headers read.
    static QVector<PlannedDelta> refine(IncrementalPlan &plan, const PackageLayout &previous,
                                        const PackageLayout &next, const ChunkIndex &index,
                                        const DeltaRelease &release, qint64 maximumEntrySize = MaximumEntrySize);
};
