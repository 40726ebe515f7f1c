#include "zipdirectorycheck.h"

#include "download/incremental/bytestore.h"
#include "download/incremental/incrementalplanner.h"
#include "download/incremental/packagelayout.h"

#include <QBuffer>

#include <cstdlib>

namespace {

std::optional<PackageLayout> layoutOf(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return PackageLayout::readFile(buffer, nullptr);
}

// Whatever the layout, a plan must cover the archive exactly once with fetched and copied bytes.
void checkPlan(const PackageLayout &previous, const PackageLayout &next, const QByteArray &nextBytes)
{
    IncrementalPlanner planner(previous, next);
    ByteStore known;
    known.add(next.tail().begin, nextBytes.mid(int(next.tail().begin)));
    for (const ReuseCandidate &candidate : planner.candidates()) {
        if (candidate.headerRange.end > nextBytes.size())
            std::abort();
        known.add(candidate.headerRange.begin,
                  nextBytes.mid(int(candidate.headerRange.begin), int(candidate.headerRange.length())));
    }
    const IncrementalPlan plan = planner.plan(known, 64);
    ByteRanges covered = known.ranges();
    covered.add(plan.fetch);
    for (const CopyOperation &copy : plan.copies) {
        if (copy.length <= 0 || copy.source < 0 || copy.source + copy.length > previous.archiveSize()
                || plan.fetch.intersects({ copy.target, copy.target + copy.length }))
            std::abort();
        covered.add({ copy.target, copy.target + copy.length });
    }
    if (!(covered == ByteRanges{ { 0, next.archiveSize() } }) && next.archiveSize() > 0)
        std::abort();
}

} // namespace

void checkZipDirectory(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<PackageLayout> layout = layoutOf(bytes);
    if (!layout)
        return;
    for (const PackageEntry &entry : layout->entries()) {
        if (entry.span().begin < 0 || entry.span().end > layout->end().directoryOffset
                || entry.extentLength > entry.span().length())
            std::abort();
    }
    checkPlan(*layout, *layout, bytes);
}
