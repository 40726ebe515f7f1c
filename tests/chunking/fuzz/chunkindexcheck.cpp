#include "chunkindexcheck.h"

#include "chunking/chunkindex.h"

namespace {

std::string checkEntry(const IndexedEntry &entry)
{
    if (entry.name.isEmpty())
        return "an accepted entry has no name";
    qint64 position = entry.dataOffset;
    qint64 unpacked = 0;
    for (const IndexedChunk &chunk : entry.chunks) {
        if (chunk.offset != position || chunk.length <= 0)
            return "the accepted chunks of an entry do not lie end to end";
        position += chunk.length;
        unpacked += chunk.uncompressedLength;
    }
    if (position != entry.dataOffset + entry.compressedSize || unpacked != entry.uncompressedSize)
        return "the accepted chunks of an entry do not cover its data";
    if (entry.dataOffset <= entry.localHeaderOffset)
        return "an accepted entry's data starts before its header";
    return {};
}

std::string checkBytes(const QByteArray &bytes)
{
    QString error;
    const std::optional<ChunkIndex> index = ChunkIndex::parse(bytes, &error);
    if (!index)
        return error.isEmpty() ? "a refusal without a reason" : std::string();

    if (index->directoryOffset > index->packageSize)
        return "an accepted index places the directory outside the package";
    qint64 previousEnd = 0;
    for (const IndexedEntry &entry : index->entries) {
        if (entry.localHeaderOffset < previousEnd)
            return "accepted entries overlap";
        const std::string problem = checkEntry(entry);
        if (!problem.empty())
            return problem;
        previousEnd = entry.dataOffset + entry.compressedSize;
    }
    if (previousEnd > index->directoryOffset)
        return "an accepted entry reaches into the directory";
    if (index->serialize() != bytes)
        return "an accepted index does not serialize to the same bytes";
    return {};
}

} // namespace

std::string checkChunkIndex(const uint8_t *data, size_t size)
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
