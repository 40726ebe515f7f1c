#pragma once

#include <QVector>

// A half-open span of byte positions in a file: [begin, end).
struct ByteRange
{
    qint64 begin = 0;
    qint64 end = 0;

    qint64 length() const { return end - begin; }
    bool isEmpty() const { return end <= begin; }
    bool operator==(const ByteRange &other) const { return begin == other.begin && end == other.end; }
};

// A set of byte positions kept as sorted, disjoint, non-adjacent ranges.
class ByteRanges
{
public:
    ByteRanges() = default;
    ByteRanges(std::initializer_list<ByteRange> ranges);

    void add(ByteRange range);
    void add(const ByteRanges &other);
    void subtract(ByteRange range);
    void subtract(const ByteRanges &other);

    // Joins neighbours that lie at most gap bytes apart: one request for both, with the
    // bytes between them, is cheaper than two.
    void coalesce(qint64 gap);

    bool contains(ByteRange range) const;
    qint64 totalLength() const;
    // The parts of this set within range.
    ByteRanges intersected(ByteRange range) const;
    bool intersects(ByteRange range) const;

    const QVector<ByteRange> &ranges() const { return list; }
    bool isEmpty() const { return list.isEmpty(); }
    bool operator==(const ByteRanges &other) const { return list == other.list; }

private:
    QVector<ByteRange> list;
};
