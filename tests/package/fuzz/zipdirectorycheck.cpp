#include "zipdirectorycheck.h"

#include "package/bytestore.h"
#include "planning/incrementalplanner.h"
#include "package/packagelayout.h"

#include <QBuffer>


namespace {

std::optional<PackageLayout> layoutOf(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return PackageLayout::readFile(buffer, nullptr);
}

// Whatever the layout, a plan must cover the archive exactly once with fetched and copied bytes.
std::string checkPlan(const PackageLayout &previous, const PackageLayout &next, const QByteArray &nextBytes)
{
    IncrementalPlanner planner(previous, next);
    ByteStore known;
    known.add(next.tail().begin, nextBytes.mid(int(next.tail().begin)));
    for (const ReuseCandidate &candidate : planner.candidates()) {
        if (candidate.headerRange.end > nextBytes.size())
            return "a local header to check lies past the end of the archive";
        known.add(candidate.headerRange.begin,
                  nextBytes.mid(int(candidate.headerRange.begin), int(candidate.headerRange.length())));
    }
    const IncrementalPlan plan = planner.plan(known, 64);
    ByteRanges covered = known.ranges();
    covered.add(plan.fetch);
    for (const CopyOperation &copy : plan.copies) {
        if (copy.length <= 0 || copy.source < 0 || copy.source + copy.length > previous.archiveSize())
            return "a copy from outside the previous package";
        if (plan.fetch.intersects({ copy.target, copy.target + copy.length }))
            return "bytes both copied and fetched";
        covered.add({ copy.target, copy.target + copy.length });
    }
    if (next.archiveSize() > 0 && !(covered == ByteRanges{ { 0, next.archiveSize() } }))
        return "the plan does not cover the archive";
    return std::string();
}

} // namespace

std::string checkZipDirectory(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<PackageLayout> layout = layoutOf(bytes);
    if (!layout)
        return std::string();
    if (layout->end().directoryOffset > bytes.size())
        return "the directory lies past the end of the archive";
    for (const PackageEntry &entry : layout->entries()) {
        if (entry.span().begin < 0 || entry.span().end > layout->end().directoryOffset)
            return "an entry outside the archive's data";
        if (entry.extentLength > entry.span().length())
            return "an entry longer than its span";
    }
    return checkPlan(*layout, *layout, bytes);
}
