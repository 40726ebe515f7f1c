#include "rangerequestpacker.h"

#include <algorithm>

namespace {

// "1073741824-1073750000," at most, for files below 10 GB: what bounds the count of ranges.
constexpr int LongestRangeText = 22;

// What a range takes in the Range header, without the comma before it: "begin-last".
int textLength(const ByteRange &range)
{
    return QByteArray::number(range.begin).size() + 1 + QByteArray::number(range.end - 1).size();
}

} // namespace

qint64 RangeRequestPacker::mergeableGap(int rangesPerRequest)
{
    if (rangesPerRequest <= 1)
        return RequestOverheadBytes + RoundTripBytes;
    // A part more is a part header; every so many parts, a request more.
    return PartOverheadBytes + (RequestOverheadBytes + RoundTripBytes) / rangesPerRequest;
}

qint64 RangeRequestPacker::shareOf(qint64 wantedBytes, int slots, qint64 bytesPerRequest)
{
    const qint64 share = (wantedBytes + qMax(1, slots) - 1) / qMax(1, slots);
    return qBound<qint64>(qMin(MinimumShareBytes, bytesPerRequest), share, bytesPerRequest);
}

QVector<ByteRange> RangeRequestPacker::nextRequest(const ByteRanges &wanted, int rangesPerRequest, qint64 bytesPerRequest)
{
    QVector<ByteRange> request;
    const qint64 gap = mergeableGap(rangesPerRequest);
    const int maximumRanges = std::max(1, std::min<int>({ rangesPerRequest, MaximumRangesPerRequest,
                                                          (MaximumRangeHeaderLength - 6) / LongestRangeText }));
    qint64 bytes = 0;
    // Larger files have longer offsets: the header's own length bounds it too.
    int headerLength = int(qstrlen("bytes="));
    for (const ByteRange &range : wanted.ranges()) {
        if (bytes >= bytesPerRequest)
            break;
        const bool joins = !request.isEmpty() && range.begin - request.last().end <= gap;
        if (!joins && request.size() == maximumRanges)
            break;
        const qint64 start = joins ? request.last().end : range.begin;
        if (joins && range.begin >= start + (bytesPerRequest - bytes))
            break; // the budget ends in the gap
        const qint64 end = std::min(range.end, start + (bytesPerRequest - bytes));
        const int longer = joins ? textLength({ request.last().begin, end }) - textLength(request.last())
                                 : textLength({ start, end }) + (request.isEmpty() ? 0 : 1);
        if (headerLength + longer > MaximumRangeHeaderLength)
            break;
        headerLength += longer;
        if (joins)
            request.last().end = end;
        else
            request.append({ start, end });
        bytes += end - start;
        if (end < range.end)
            break;
    }
    return request;
}

QByteArray RangeRequestPacker::rangeHeader(const QVector<ByteRange> &ranges)
{
    QByteArray header = "bytes=";
    for (int i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            header += ',';
        header += QByteArray::number(ranges[i].begin) + '-' + QByteArray::number(ranges[i].end - 1);
    }
    return header;
}
