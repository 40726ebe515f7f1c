#include "updatecost.h"

#include "package/bytestore.h"
#include "planning/chunkplanner.h"
#include "planning/incrementalplanner.h"
#include "planning/fetchpolicy.h"
#include "package/packagelayout.h"
#include "planning/rangerequestpacker.h"

#include <QFile>

namespace {

// The requests the range fetcher sends for ranges on a host that serves several ranges in one
// answer, as its cost model packs them and its requests in flight share them; gaps it merges
// travel too.
struct RequestCost
{
    int requests = 0;
    qint64 bytes = 0;
};

RequestCost requestsFor(ByteRanges wanted, qint64 bytesPerRequest)
{
    RequestCost cost;
    while (!wanted.isEmpty()) {
        const qint64 share = RangeRequestPacker::shareOf(wanted.totalLength(), FetchPolicy::RequestsInFlight,
                                                         bytesPerRequest);
        const QVector<ByteRange> request = RangeRequestPacker::nextRequest(
            wanted, RangeRequestPacker::Mode::SeveralRanges, share);
        if (request.isEmpty())
            break;
        ++cost.requests;
        for (const ByteRange &range : request) {
            cost.bytes += range.length();
            wanted.subtract(range);
        }
    }
    return cost;
}

// Each entry's share of what is fetched; all of it where the whole package is.
QVector<UpdateCost::EntryCost> entryCostsOf(const PackageLayout &next, const ByteRanges &fetched, bool whole,
                                            const ByteRanges &fetchedPerEntry, bool wholePerEntry)
{
    QVector<UpdateCost::EntryCost> costs;
    for (const PackageEntry &entry : next.entries()) {
        UpdateCost::EntryCost cost;
        cost.name = entry.directory.name;
        cost.size = entry.span().length();
        cost.fetched = whole ? cost.size : fetched.intersected(entry.span()).totalLength();
        cost.fetchedPerEntry = wholePerEntry ? cost.size : fetchedPerEntry.intersected(entry.span()).totalLength();
        costs.append(cost);
    }
    return costs;
}

bool readRange(QFile &file, ByteRange range, QByteArray *bytes)
{
    if (!file.seek(range.begin))
        return false;
    *bytes = file.read(range.length());
    return bytes->size() == range.length();
}

} // namespace

std::optional<UpdateCost> UpdateCost::estimate(const QString &previousPackage,
                                               const std::optional<ChunkIndex> &previousIndex,
                                               const QString &nextPackage, const ChunkIndex &nextIndex,
                                               qint64 nextIndexFileSize, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<UpdateCost> {
        *error = reason;
        return std::nullopt;
    };

    QFile previousFile(previousPackage);
    QFile nextFile(nextPackage);
    if (!previousFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(previousPackage, previousFile.errorString()));
    if (!nextFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(nextPackage, nextFile.errorString()));
    QString why;
    const std::optional<PackageLayout> previous = PackageLayout::readFile(previousFile, &why);
    if (!previous)
        return fail(QStringLiteral("the previous package %1 is unusable: %2").arg(previousPackage, why));
    const std::optional<PackageLayout> next = PackageLayout::readFile(nextFile, &why);
    if (!next)
        return fail(QStringLiteral("the new package is unusable: %1").arg(why));

    UpdateCost cost;
    cost.packageSize = next->archiveSize();

    // What the updater fetches before it plans: the end of the package (one request, two when
    // the directory is much larger than the previous one's), then the local headers of the
    // entries that may be the same and do not follow from their directory records.
    ByteStore known;
    QByteArray bytes;
    const qint64 firstTail = FetchPolicy::firstTailRequest(previous->tail().length());
    const ByteRange tail{ qMax<qint64>(0, qMin(next->tail().begin, cost.packageSize - firstTail)),
                          cost.packageSize };
    if (!readRange(nextFile, tail, &bytes))
        return fail(QStringLiteral("cannot read the new package"));
    known.add(tail.begin, bytes);
    int planningRequests = 1;
    IncrementalPlanner planner(*previous, *next);
    ByteRanges headers;
    for (const ReuseCandidate &candidate : planner.candidates()) {
        if (!candidate.predictable)
            headers.add(candidate.headerRange);
    }
    headers.subtract(known.ranges());
    for (const ByteRange &range : headers.ranges()) {
        if (!readRange(nextFile, range, &bytes))
            return fail(QStringLiteral("cannot read the new package"));
        known.add(range.begin, bytes);
    }
    const RequestCost headerCost = requestsFor(headers, FetchPolicy::BytesPerRequest);
    planningRequests += headerCost.requests;
    const qint64 planningBytes = tail.length() + headerCost.bytes;

    // When too much is left to fetch the updater downloads the whole package instead.
    const auto fetchesWhole = [&](const ByteRanges &fetch) {
        return double(fetch.totalLength()) > FetchPolicy::MaximumFetchedShare * double(cost.packageSize);
    };
    const auto dataCost = [&](const ByteRanges &fetch, qint64 *bytes, int *requests) {
        if (fetchesWhole(fetch)) {
            *bytes += cost.packageSize;
            *requests += 1;
        } else {
            const RequestCost fetchCost = requestsFor(fetch, FetchPolicy::BytesPerRequest);
            *bytes += fetchCost.bytes;
            *requests += fetchCost.requests;
        }
    };

    IncrementalPlan plan = planner.plan(known, 0, IncrementalPlanner::Headers::PredictedWhereUnseen);
    cost.bytesFetchedPerEntry = planningBytes;
    cost.requestsPerEntry = planningRequests;
    dataCost(plan.fetch, &cost.bytesFetchedPerEntry, &cost.requestsPerEntry);
    const ByteRanges fetchedPerEntry = plan.fetch;

    ChunkCatalog catalog;
    if (previousIndex)
        catalog.addIndex(*previousIndex);
    for (int entry : ChunkPlanner::storedEntriesToCut(plan, *previous, *next, nextIndex,
                                                           previousIndex ? &*previousIndex : nullptr)) {
        const PackageEntry &stored = previous->entries()[entry];
        const qint64 dataOffset = stored.directory.localHeaderOffset + stored.localHeader.size();
        if (!catalog.addStoredData(previousFile, dataOffset, stored.directory.compressedSize))
            return fail(QStringLiteral("cannot read the previous package %1").arg(previousPackage));
    }
    ChunkPlanner::refine(plan, *next, nextIndex, catalog, 0);
    cost.bytesFetched = planningBytes + nextIndexFileSize;
    cost.requests = planningRequests + 1;
    dataCost(plan.fetch, &cost.bytesFetched, &cost.requests);
    cost.entryCosts = entryCostsOf(*next, plan.fetch, fetchesWhole(plan.fetch), fetchedPerEntry,
                                   fetchesWhole(fetchedPerEntry));
    return cost;
}
