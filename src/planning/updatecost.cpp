/*
 * Reckons what an update from one package to the next would fetch, working from both packages on
 * disk. PlannedUpdate::make reads from the new package what an updater would know before it plans,
 * then builds two plans: one entry by entry, and a copy of it refined by chunks.
 * UpdateCost::estimate prices both, and a third that refines the chunk plan by deltas, by running
 * their ranges through requestsFor. The planning cost recorded in make goes into all three totals,
 * so estimate needs a finished PlannedUpdate.
 */
#include "updatecost.h"

#include "chunkplanner.h"
#include "deltaplanner.h"
#include "fetchpolicy.h"
#include "rangerequestpacker.h"

#include "package/bytestore.h"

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

// Replays the fetch: each round takes a share of what is still wanted, lets the packer choose
// ranges for it and subtracts them. That uses wanted up, hence the copy. No ranges cost no
// requests.
RequestCost requestsFor(ByteRanges wanted, qint64 bytesPerRequest)
{
    RequestCost cost;
    while (!wanted.isEmpty()) {
        const qint64 share = RangeRequestPacker::shareOf(wanted.totalLength(), FetchPolicy::RequestsInFlight,
                                                         bytesPerRequest);
        const QVector<ByteRange> request = RangeRequestPacker::nextRequest(
            wanted, RangeRequestPacker::Mode::SeveralRanges, share);
        // An empty request would leave wanted unchanged, and the loop would not end.
        if (request.isEmpty())
            break;
        ++cost.requests;
        for (const ByteRange &range : request) {
            // A merged gap is part of the range: if [0, 100) and [150, 200) travel as [0, 200),
            // they cost 200 bytes, not 150.
            cost.bytes += range.length();
            wanted.subtract(range);
        }
    }
    return cost;
}

// A short read counts as a failure, so a range that runs past the end of the file does not pass
// for complete bytes.
bool readRange(QFile &file, ByteRange range, QByteArray *bytes)
{
    if (!file.seek(range.begin))
        return false;
    *bytes = file.read(range.length());
    return bytes->size() == range.length();
}

} // namespace

std::optional<PlannedUpdate> PlannedUpdate::make(const QString &previousPackage,
                                                 const std::optional<ChunkIndex> &previousIndex,
                                                 const QString &nextPackage, const ChunkIndex &nextIndex,
                                                 QString *error)
{
    // Lets a failure set its reason and return in one statement. error is written without a test,
    // so it must point to a string.
    const auto fail = [error](const QString &reason) -> std::optional<PlannedUpdate> {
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
    std::optional<PackageLayout> previous = PackageLayout::readFile(previousFile, &why);
    if (!previous)
        return fail(QStringLiteral("the previous package %1 is unusable: %2").arg(previousPackage, why));
    std::optional<PackageLayout> next = PackageLayout::readFile(nextFile, &why);
    if (!next)
        return fail(QStringLiteral("the new package is unusable: %1").arg(why));

    PlannedUpdate update;
    const qint64 size = next->archiveSize();
    // What the updater fetches before it plans: the end of the package (one request, two when
    // the directory is much larger than the previous one's), then the local headers of the
    // entries that may be the same and do not follow from their directory records.
    ByteStore known;
    QByteArray bytes;
    const qint64 firstTail = FetchPolicy::firstTailRequest(previous->tail().length());
    // At least firstTail bytes, more where the new tail begins earlier, and not before offset 0.
    // In a package of 1000 bytes with a firstTail of 300, a tail that begins at 800 gives [700,
    // 1000), one that begins at 600 gives [600, 1000).
    const ByteRange tail{ qMax<qint64>(0, qMin(next->tail().begin, size - firstTail)), size };
    if (!readRange(nextFile, tail, &bytes))
        return fail(QStringLiteral("cannot read the new package"));
    known.add(tail.begin, bytes);
    IncrementalPlanner planner(*previous, *next);
    ByteRanges headers;
    for (const ReuseCandidate &candidate : planner.candidates()) {
        if (!candidate.predictable)
            headers.add(candidate.headerRange);
    }
    // Headers inside the end of the package are known by now; left in, they would be read and
    // counted twice.
    headers.subtract(known.ranges());
    for (const ByteRange &range : headers.ranges()) {
        if (!readRange(nextFile, range, &bytes))
            return fail(QStringLiteral("cannot read the new package"));
        known.add(range.begin, bytes);
    }
    // The loop above reads just the headers, while the cost is that of packed requests, so gaps
    // merged between headers count here.
    const RequestCost headerCost = requestsFor(headers, FetchPolicy::BytesPerRequest);
    update.tailAndHeaderRequests = 1 + headerCost.requests;
    update.tailAndHeaderBytes = tail.length() + headerCost.bytes;

    update.entryPlan = planner.plan(known, 0, IncrementalPlanner::Headers::PredictedWhereUnseen);
    // Starts as a copy that refine changes below; entryPlan stays as it is, for the comparison in
    // estimate.
    update.chunkPlan = update.entryPlan;
    ChunkCatalog catalog;
    if (previousIndex)
        catalog.addIndex(*previousIndex);
    // These numbers index the previous package's entries. Their data goes into the catalog, which
    // must be filled before refine searches it for chunks; without a previous index it is the
    // catalog's only source.
    for (int entry : ChunkPlanner::storedEntriesToCut(update.chunkPlan, *previous, *next, nextIndex,
                                                           previousIndex ? &*previousIndex : nullptr)) {
        const PackageEntry &stored = previous->entries()[entry];
        const qint64 dataOffset = stored.directory.localHeaderOffset + stored.localHeader.size();
        if (!catalog.addStoredData(previousFile, dataOffset, stored.directory.compressedSize))
            return fail(QStringLiteral("cannot read the previous package %1").arg(previousPackage));
    }
    ChunkPlanner::refine(update.chunkPlan, *next, nextIndex, catalog, 0);
    // The layouts are moved out last, because the planning above still reads them through these
    // optionals.
    update.previousLayout = std::move(*previous);
    update.nextLayout = std::move(*next);
    update.index = nextIndex;
    return update;
}

// With null deltas the third total is that of the chunk plan plus deltaIndexFileSize and one
// request.
UpdateCost UpdateCost::estimate(const PlannedUpdate &update, qint64 nextIndexFileSize,
                                const DeltaRelease *deltas, qint64 deltaIndexFileSize)
{
    UpdateCost cost;
    cost.packageSize = update.next().archiveSize();

    // When too much is left to fetch the updater downloads the whole package instead.
    const auto fetchesWhole = [&cost](const ByteRanges &fetch, const ByteRanges &deltaFetch) {
        // A fetch of exactly the maximum share still goes by ranges. Package ranges and deltas
        // count together, as both would be downloaded.
        return double(fetch.totalLength() + deltaFetch.totalLength())
                > FetchPolicy::MaximumFetchedShare * double(cost.packageSize);
    };
    // Adds to the totals, which already hold the planning cost; a whole download comes on top of
    // that too.
    const auto dataCost = [&](const ByteRanges &fetch, const ByteRanges &deltaFetch, qint64 *bytes, int *requests) {
        if (fetchesWhole(fetch, deltaFetch)) {
            *bytes += cost.packageSize;
            *requests += 1;
            return;
        }
        // The two are packed apart because their offsets belong to different files, the package
        // and the delta file; a gap between them means nothing.
        for (const ByteRanges &ranges : { fetch, deltaFetch }) {
            const RequestCost fetchCost = requestsFor(ranges, FetchPolicy::BytesPerRequest);
            *bytes += fetchCost.bytes;
            *requests += fetchCost.requests;
        }
    };

    cost.bytesFetchedPerEntry = update.planningBytes();
    cost.requestsPerEntry = update.planningRequests();
    dataCost(update.byEntries().fetch, {}, &cost.bytesFetchedPerEntry, &cost.requestsPerEntry);

    cost.bytesFetched = update.planningBytes() + nextIndexFileSize;
    cost.requests = update.planningRequests() + 1;
    dataCost(update.byChunks().fetch, {}, &cost.bytesFetched, &cost.requests);

    // The description is asked for beside the index whether or not there are deltas from
    // this release: a host without it answers that request with an error.
    IncrementalPlan withDeltas = update.byChunks();
    QVector<PlannedDelta> planned;
    if (deltas)
        planned = DeltaPlanner::refine(withDeltas, update.previous(), update.next(), update.nextIndex(), *deltas);
    ByteRanges deltaRanges;
    for (const PlannedDelta &use : qAsConst(planned))
        deltaRanges.add(use.deltaRange());
    cost.bytesFetchedWithDeltas = update.planningBytes() + nextIndexFileSize + deltaIndexFileSize;
    cost.requestsWithDeltas = update.planningRequests() + 2;
    dataCost(withDeltas.fetch, deltaRanges, &cost.bytesFetchedWithDeltas, &cost.requestsWithDeltas);

    // Each entry's share of what is fetched; all of it where the whole package is.
    QHash<int, const PlannedDelta *> byEntry;
    // The map points into planned, which must not change from here on.
    for (const PlannedDelta &use : qAsConst(planned))
        byEntry.insert(use.entry, &use);
    // The same test as in dataCost, so that the entries' lines and the totals agree on when the
    // whole package is fetched.
    const bool wholePerEntry = fetchesWhole(update.byEntries().fetch, {});
    const bool wholeWithIndex = fetchesWhole(update.byChunks().fetch, {});
    const bool wholeWithDeltas = fetchesWhole(withDeltas.fetch, deltaRanges);
    // Gaps merged into requests are not counted here, so the lines may add up to less than the
    // totals.
    const auto shareOf = [](const ByteRanges &fetched, const ByteRange &span) {
        return fetched.intersected(span).totalLength();
    };
    const QVector<PackageEntry> &entries = update.next().entries();
    for (int index = 0; index < entries.size(); ++index) {
        const PackageEntry &entry = entries[index];
        EntryCost line;
        line.name = entry.directory.name;
        line.size = entry.span().length();
        line.fetchedPerEntry = wholePerEntry ? line.size : shareOf(update.byEntries().fetch, entry.span());
        line.fetched = wholeWithIndex ? line.size : shareOf(update.byChunks().fetch, entry.span());
        const PlannedDelta *use = byEntry.value(index);
        if (wholeWithDeltas) {
            line.fetchedWithDeltas = line.size;
        } else {
            line.fetchedWithDeltas = shareOf(withDeltas.fetch, entry.span());
            if (use) {
                // The delta comes on top of what the entry still takes from the package: 40 bytes
                // there and a delta of 300 make 340.
                line.fetchedWithDeltas += use->delta.deltaLength;
                line.byDelta = true;
            }
        }
        cost.entryCosts.append(line);
    }
    return cost;
}
