#include "incrementalplanner.h"

#include "package/bytestore.h"

#include <QHash>

#include <algorithm>

qint64 IncrementalPlan::copyLength() const
{
    qint64 total = 0;
    for (const CopyOperation &copy : copies)
        total += copy.length;
    return total;
}

IncrementalPlanner::IncrementalPlanner(const PackageLayout &previous, const PackageLayout &next)
    : previous(previous)
    , next(next)
{
}

QVector<ReuseCandidate> IncrementalPlanner::candidates() const
{
    // A name that occurs twice in the previous package is ambiguous: none of its entries is reused.
    const QHash<QByteArray, int> byName = previous.entriesByName();

    QVector<ReuseCandidate> list;
    for (int i = 0; i < next.entries().size(); ++i) {
        const PackageEntry &entry = next.entries()[i];
        const int match = byName.value(entry.directory.name, -1);
        if (match < 0)
            continue;
        const PackageEntry &old = previous.entries()[match];
        if (old.extentLength < 0 || old.span().length() != entry.span().length()
                || old.directory.recordWithoutOffset() != entry.directory.recordWithoutOffset())
            continue;
        const qint64 offset = entry.directory.localHeaderOffset;
        list.append({ i, match, { offset, offset + old.localHeader.size() },
                      ZipDirectoryReader::localHeaderFollowsRecord(old.localHeader, old.directory) });
    }
    std::sort(list.begin(), list.end(), [](const ReuseCandidate &a, const ReuseCandidate &b) {
        return a.headerRange.begin < b.headerRange.begin;
    });
    return list;
}

IncrementalPlan IncrementalPlanner::plan(const ByteStore &known, qint64 coalesceGap, Headers headers) const
{
    IncrementalPlan result;
    ByteRanges copied;
    QVector<bool> reused(next.entries().size(), false);
    QHash<qint64, int> entryByOffset;
    QHash<int, int> reusedFrom;
    QVector<bool> predicted(next.entries().size(), false);
    auto entryAt = [&entryByOffset](qint64 offset) { return entryByOffset.value(offset); };
    for (const ReuseCandidate &candidate : candidates()) {
        const PackageEntry &old = previous.entries()[candidate.previousEntry];
        const bool unseen = !known.ranges().intersects(candidate.headerRange);
        if (unseen) {
            if (headers != Headers::PredictedWhereUnseen || !candidate.predictable)
                continue;
            predicted[candidate.entry] = true;
        } else {
            const std::optional<QByteArray> header = known.bytes(candidate.headerRange);
            if (!header || *header != old.localHeader.bytes)
                continue;
        }
        const qint64 target = candidate.headerRange.begin;
        result.copies.append({ old.directory.localHeaderOffset, target, old.extentLength });
        copied.add({ target, target + old.extentLength });
        reused[candidate.entry] = true;
        reusedFrom.insert(candidate.entry, candidate.previousEntry);
        entryByOffset.insert(target, candidate.entry);
    }

    result.fetch.add({ 0, next.archiveSize() });
    result.fetch.subtract(copied);
    result.fetch.subtract(known.ranges());
    result.fetch.coalesce(coalesceGap);

    // Where coalescing took in copied bytes, the server's copy of them is used; such an
    // entry is then no longer copied whole.
    QVector<CopyOperation> trimmed;
    for (const CopyOperation &copy : qAsConst(result.copies)) {
        const ByteRange extent{ copy.target, copy.target + copy.length };
        ByteRanges parts{ extent };
        parts.subtract(result.fetch);
        if (!parts.contains(extent))
            reused[entryAt(copy.target)] = false;
        for (const ByteRange &part : parts.ranges())
            trimmed.append({ copy.source + (part.begin - copy.target), part.begin, part.length() });
    }
    result.copies = trimmed;

    for (int i = 0; i < next.entries().size(); ++i) {
        if (!reused[i]) {
            result.fetchedEntries.append(i);
            continue;
        }
        result.reusedEntries.append(i);
        result.reusedFrom.append(reusedFrom.value(i));
        if (predicted[i])
            result.predictedEntries.append(i);
    }
    return result;
}
