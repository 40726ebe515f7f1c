#pragma once

#include "chunking/chunkindex.h"

#include <QString>

#include <optional>

// What updating from one published release to the next costs a player: the bytes fetched and
// the requests sent by the update from the previous package, planned by the updater's own
// planners on the two packages as they lie on disk. The signature requests, which every
// update sends, are left out.
struct UpdateCost
{
    qint64 packageSize = 0;
    qint64 bytesFetched = 0;
    int requests = 0;
    // The same without the chunk index: entry by entry.
    qint64 bytesFetchedPerEntry = 0;
    int requestsPerEntry = 0;

    static std::optional<UpdateCost> estimate(const QString &previousPackage,
                                              const std::optional<ChunkIndex> &previousIndex,
                                              const QString &nextPackage, const ChunkIndex &nextIndex,
                                              qint64 nextIndexFileSize, QString *error);
};
