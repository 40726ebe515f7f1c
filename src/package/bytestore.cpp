#include "bytestore.h"

void ByteStore::add(qint64 offset, const QByteArray &bytes)
{
    const ByteRange range{ offset, offset + bytes.size() };
    if (range.isEmpty() || covered.contains(range))
        return;
    if (covered.intersects(range)) {
        // Overlaps are rare (a server that widened a range): kept apart, never merged.
        map.insert(offset, bytes);
        covered.add(range);
        return;
    }
    covered.add(range);
    // Pieces that touch join, so that a run of bytes fetched in parts reads as one.
    QByteArray joined = bytes;
    auto next = map.lowerBound(offset);
    if (next != map.end() && next.key() == range.end) {
        joined += next.value();
        next = map.erase(next);
    }
    if (next != map.begin()) {
        auto previous = std::prev(next);
        if (previous.key() + previous.value().size() == offset) {
            previous.value().append(joined);
            return;
        }
    }
    map.insert(offset, joined);
}

std::optional<QByteArray> ByteStore::bytes(ByteRange range) const
{
    auto next = map.upperBound(range.begin);
    if (next == map.begin())
        return std::nullopt;
    auto piece = std::prev(next);
    const qint64 start = range.begin - piece.key();
    if (start + range.length() > piece.value().size())
        return std::nullopt;
    return piece.value().mid(int(start), int(range.length()));
}
