#include "deltaindexcheck.h"

#include "delta/deltaindex.h"

#include <cstring>

namespace {

std::string checkRelease(const DeltaRelease &release, qint64 directoryOffset)
{
    if (release.entries.isEmpty() || release.previousDirectoryOffset > release.previousSize)
        return "an accepted release is empty or has its directory outside its package";
    qint64 previousEnd = 0;
    qint64 deltaEnd = 0;
    for (const DeltaEntry &entry : release.entries) {
        if (entry.name.isEmpty() || entry.uncompressedSize <= 0 || entry.deltaLength <= 0)
            return "an accepted entry has no name, no bytes or no delta";
        if (entry.localHeaderOffset < previousEnd || entry.dataOffset < entry.localHeaderOffset + 30 + entry.name.size())
            return "accepted entries overlap or their data starts in their header";
        previousEnd = entry.dataOffset + entry.compressedSize;
        if (entry.deltaOffset != deltaEnd)
            return "the accepted deltas do not lie end to end";
        deltaEnd += entry.deltaLength;
        if (entry.method == 8 && !entry.deflate.isValid())
            return "an accepted entry names deflate parameters zlib does not take";
    }
    if (previousEnd > directoryOffset)
        return "an accepted entry reaches into the directory";
    if (deltaEnd != release.deltaFileSize)
        return "the accepted deltas do not cover their file";
    return {};
}

std::string checkBytes(const QByteArray &bytes)
{
    QString error;
    const std::optional<DeltaIndex> index = DeltaIndex::parse(bytes, &error);
    if (!index)
        return error.isEmpty() ? "a refusal without a reason" : std::string();
    if (index->directoryOffset > index->packageSize || index->releases.isEmpty())
        return "an accepted description places the directory outside the package or names no release";
    for (int i = 0; i < index->releases.size(); ++i) {
        const DeltaRelease &release = index->releases[i];
        if (i > 0 && std::memcmp(index->releases[i - 1].previousDirectoryHash.data(), release.previousDirectoryHash.data(), 32) >= 0)
            return "accepted releases are out of order";
        const std::string problem = checkRelease(release, index->directoryOffset);
        if (!problem.empty())
            return problem;
        if (!index->release(release.previousSize, release.previousDirectoryOffset, release.previousDirectoryHash))
            return "an accepted release is not found by what names it";
    }
    if (index->serialize() != bytes)
        return "an accepted description does not serialize to the same bytes";
    return {};
}

} // namespace

std::string checkDeltaIndex(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const std::string problem = checkBytes(bytes);
    if (!problem.empty())
        return problem;
    // The same bytes with a checksum that matches them, so that mutations reach past it into
    // the structure.
    const ChunkIndex::Hash sum = ChunkIndex::hash(bytes);
    return checkBytes(bytes + QByteArray(reinterpret_cast<const char *>(sum.data()), int(sum.size())));
}
