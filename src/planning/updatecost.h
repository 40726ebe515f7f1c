#pragma once

#include "chunking/chunkindex.h"

#include <QByteArray>
#include <QString>
#include <QVector>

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

    // What each entry of the new package takes from the server, of the bytes it spans there
    // (local header, data and what follows up to the next entry), with the index and without
    // it; in package order. What is fetched to plan (the end of the package, the local headers
    // compared, the index) is nobody's.
    struct EntryCost
    {
        QByteArray name;
        qint64 size = 0;
        qint64 fetched = 0;
        qint64 fetchedPerEntry = 0;
    };
    QVector<EntryCost> entryCosts;

    static std::optional<UpdateCost> estimate(const QString &previousPackage,
                                              const std::optional<ChunkIndex> &previousIndex,
                                              const QString &nextPackage, const ChunkIndex &nextIndex,
                                              qint64 nextIndexFileSize, QString *error);
};
