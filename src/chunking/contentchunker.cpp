#include "contentchunker.h"

#include <QByteArray>
#include <QIODevice>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// A fixed table of 256 pseudo-random words (splitmix64 from a fixed seed), part of the format
// as much as the sizes are.
constexpr std::array<std::uint64_t, 256> makeGearTable()
{
    std::array<std::uint64_t, 256> table {};
    std::uint64_t state = 0x546f6c7661436443ull;
    for (auto &word : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> Gear = makeGearTable();

// The hash shifts left, so its top bits depend on the most bytes. Before the average size a
// boundary needs two bits more than the average calls for, after it two bits fewer
// (normalised chunking, level 2): sizes gather around the average.
constexpr int AverageBits = 16;
static_assert(ContentChunker::AverageSize == std::size_t(1) << AverageBits, "average size and mask disagree");
constexpr std::uint64_t topBits(int count) { return ~std::uint64_t(0) << (64 - count); }
constexpr std::uint64_t StrictMask = topBits(AverageBits + 2);
constexpr std::uint64_t LooseMask = topBits(AverageBits - 2);

} // namespace

std::size_t ContentChunker::cut(const unsigned char *data, std::size_t size)
{
    if (size <= MinimumSize)
        return size;
    const std::size_t limit = size < MaximumSize ? size : MaximumSize;
    const std::size_t normal = limit < AverageSize ? limit : AverageSize;

    std::uint64_t hash = 0;
    std::size_t i = MinimumSize;
    for (; i < normal; ++i) {
        hash = (hash << 1) + Gear[data[i]];
        if (!(hash & StrictMask))
            return i + 1;
    }
    for (; i < limit; ++i) {
        hash = (hash << 1) + Gear[data[i]];
        if (!(hash & LooseMask))
            return i + 1;
    }
    return limit;
}

ChunkReader::ChunkReader(QIODevice &device, qint64 length)
    : device(device)
    , remaining(length)
    , buffer(int(2 * ContentChunker::MaximumSize), Qt::Uninitialized)
{
}

bool ChunkReader::fill()
{
    if (begin > 0) {
        std::memmove(buffer.data(), buffer.constData() + begin, std::size_t(end - begin));
        end -= begin;
        begin = 0;
    }
    while (remaining > 0 && end < buffer.size()) {
        const qint64 wanted = qMin(remaining, qint64(buffer.size()) - end);
        const qint64 got = device.read(buffer.data() + end, wanted);
        if (got <= 0) {
            readError = true;
            return false;
        }
        end += got;
        remaining -= got;
    }
    return true;
}

bool ChunkReader::next(const char **data, qint64 *size)
{
    if (readError)
        return false;
    if (end - begin < qint64(ContentChunker::MaximumSize) && remaining > 0 && !fill())
        return false;
    if (end == begin)
        return false;
    const auto *start = reinterpret_cast<const unsigned char *>(buffer.constData() + begin);
    const std::size_t length = ContentChunker::cut(start, std::size_t(end - begin));
    *data = buffer.constData() + begin;
    *size = qint64(length);
    begin += qint64(length);
    return true;
}
