#pragma once

#include "incrementalplanner.h"

#include "chunking/chunkindex.h"
#include "package/packagelayout.h"

#include <QString>
#include <QVector>

#include <optional>

struct DeltaRelease;

// An update from one published release to the next as the updater plans it, on the two
// packages as they lie on disk: what it fetches before it plans (the end of the package, the
// local headers it compares), and then entry by entry and chunk by chunk.
class PlannedUpdate
{
public:
    static std::optional<PlannedUpdate> make(const QString &previousPackage,
                                             const std::optional<ChunkIndex> &previousIndex,
                                             const QString &nextPackage, const ChunkIndex &nextIndex,
                                             QString *error);

    const PackageLayout &previous() const { return previousLayout; }
    const PackageLayout &next() const { return nextLayout; }
    const ChunkIndex &nextIndex() const { return index; }
    const IncrementalPlan &byEntries() const { return entryPlan; }
    const IncrementalPlan &byChunks() const { return chunkPlan; }
    // The bytes and requests of the end of the package and of the local headers.
    qint64 planningBytes() const { return tailAndHeaderBytes; }
    int planningRequests() const { return tailAndHeaderRequests; }

private:
    PackageLayout previousLayout;
    PackageLayout nextLayout;
    ChunkIndex index;
    IncrementalPlan entryPlan;
    IncrementalPlan chunkPlan;
    qint64 tailAndHeaderBytes = 0;
    int tailAndHeaderRequests = 0;
};

// What updating from one published release to the next costs a player: the bytes fetched and
// the requests sent by the update from the previous package, planned by the updater's own
// planners. The signature requests, which every update sends, are left out.
struct UpdateCost
{
    qint64 packageSize = 0;
    // With the chunk index.
    qint64 bytesFetched = 0;
    int requests = 0;
    // Without it: entry by entry.
    qint64 bytesFetchedPerEntry = 0;
    int requestsPerEntry = 0;
    // With the chunk index and the deltas from this release (the same as with the index alone
    // where there are none).
    qint64 bytesFetchedWithDeltas = 0;
    int requestsWithDeltas = 0;

    // What each entry of the new package takes from the server, of the bytes it spans there
    // (local header, data and what follows up to the next entry): with the index, without it,
    // and with the index and the deltas (a delta's own bytes counted to its entry); in package
    // order. What is fetched to plan (the end of the package, the local headers compared, the
    // index, the description of the deltas) is nobody's.
    struct EntryCost
    {
        QByteArray name;
        qint64 size = 0;
        qint64 fetched = 0;
        qint64 fetchedPerEntry = 0;
        qint64 fetchedWithDeltas = 0;
        bool byDelta = false;
    };
    QVector<EntryCost> entryCosts;

    // deltas: those from the previous release, when the package has any; deltaIndexFileSize is
    // then the size of the description.
    static UpdateCost estimate(const PlannedUpdate &update, qint64 nextIndexFileSize,
                               const DeltaRelease *deltas = nullptr, qint64 deltaIndexFileSize = 0);
};
