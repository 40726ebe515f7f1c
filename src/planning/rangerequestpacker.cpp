#include "rangerequestpacker.h"

#include <algorithm>

namespace {

// "1073741824-1073750000," at most, for files below 10 GB.
constexpr int LongestRangeText = 22;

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
