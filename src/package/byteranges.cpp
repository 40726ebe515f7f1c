#include "byteranges.h"

#include <algorithm>
#include <iterator>

ByteRanges::ByteRanges(std::initializer_list<ByteRange> ranges)
{
    for (const ByteRange &range : ranges)
        add(range);
}

void ByteRanges::add(ByteRange range)
{
    if (range.isEmpty())
        return;
    // The first range that ends at or after the new one begins: everything before it stays.
    auto first = std::lower_bound(list.begin(), list.end(), range.begin,
                                  [](const ByteRange &r, qint64 position) { return r.end < position; });
    auto last = first;
    while (last != list.end() && last->begin <= range.end) {
        range.begin = std::min(range.begin, last->begin);
        range.end = std::max(range.end, last->end);
        ++last;
    }
    const int index = int(first - list.begin());
    list.erase(first, last);
    list.insert(index, range);
}

void ByteRanges::add(const ByteRanges &other)
{
    // Both lists are sorted: one merge pass instead of an insertion per range.
    QVector<ByteRange> merged;
    merged.reserve(list.size() + other.list.size());
    std::merge(list.cbegin(), list.cend(), other.list.cbegin(), other.list.cend(),
               std::back_inserter(merged),
               [](const ByteRange &a, const ByteRange &b) { return a.begin < b.begin; });
    list.clear();
    for (const ByteRange &r : qAsConst(merged)) {
        if (!list.isEmpty() && r.begin <= list.last().end)
            list.last().end = std::max(list.last().end, r.end);
        else
            list.append(r);
    }
}

void ByteRanges::subtract(ByteRange range)
{
    if (range.isEmpty())
        return;
    QVector<ByteRange> result;
    result.reserve(list.size() + 1);
    for (const ByteRange &r : qAsConst(list)) {
        if (r.end <= range.begin || r.begin >= range.end) {
            result.append(r);
            continue;
        }
        if (r.begin < range.begin)
            result.append({ r.begin, range.begin });
        if (r.end > range.end)
            result.append({ range.end, r.end });
    }
    list = result;
}

void ByteRanges::subtract(const ByteRanges &other)
{
    QVector<ByteRange> result;
    auto hole = other.list.cbegin();
    for (ByteRange r : qAsConst(list)) {
        while (hole != other.list.cend() && hole->end <= r.begin)
            ++hole;
        // Cut the holes that overlap r out of it, from the left.
        for (auto h = hole; h != other.list.cend() && h->begin < r.end; ++h) {
            if (h->begin > r.begin)
                result.append({ r.begin, h->begin });
            r.begin = std::max(r.begin, h->end);
        }
        if (!r.isEmpty())
            result.append(r);
    }
    list = result;
}

void ByteRanges::coalesce(qint64 gap)
{
    QVector<ByteRange> result;
    for (const ByteRange &r : qAsConst(list)) {
        if (!result.isEmpty() && r.begin - result.last().end <= gap)
            result.last().end = r.end;
        else
            result.append(r);
    }
    list = result;
}

bool ByteRanges::contains(ByteRange range) const
{
    if (range.isEmpty())
        return true;
    for (const ByteRange &r : list) {
        if (r.begin <= range.begin && range.end <= r.end)
            return true;
    }
    return false;
}

qint64 ByteRanges::totalLength() const
{
    qint64 total = 0;
    for (const ByteRange &r : list)
        total += r.length();
    return total;
}

ByteRanges ByteRanges::intersected(ByteRange range) const
{
    ByteRanges result;
    for (const ByteRange &r : list) {
        const ByteRange part{ std::max(r.begin, range.begin), std::min(r.end, range.end) };
        if (!part.isEmpty())
            result.list.append(part);
    }
    return result;
}

bool ByteRanges::intersects(ByteRange range) const
{
    return !intersected(range).isEmpty();
}
