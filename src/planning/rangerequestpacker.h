#pragma once

#include "package/byteranges.h"

#include <QByteArray>
#include <QVector>

// Decides which ranges go into the next Range request, by a cost model: fetching the gap
// between two wanted ranges costs its bytes; keeping them apart costs a part header within a
// request of several ranges, or a whole request and a round trip where each range needs a
// request of its own. Gaps cheaper than that are fetched with their neighbours (their bytes are
// read and dropped).
class RangeRequestPacker
{
public:
    enum class Mode {
        SeveralRanges, // the server answers a request for several ranges with a multipart body
        SingleRange,   // it does not: one range per request
    };

    // Bytes of a part header in a multipart body (delimiter, Content-Type, Content-Range), as
    // nginx and Apache write them for a package of a few GiB: about 110.
    static constexpr qint64 PartOverheadBytes = 128;
    // Bytes a request costs beyond its body: its own header (about 250 with Range and If-Range)
    // and the response's (about 250 from nginx, more from CDNs).
    static constexpr qint64 RequestOverheadBytes = 512;
    // Bytes a round trip costs: a request waits for its answer, its connection idle. With six
    // connections in flight, a 30 ms round trip at 10 MB/s leaves 50 KB unused per request; on
    // a fast line it is far less, and a merged gap is paid in bytes on every line. 16 KiB keeps
    // the bytes of the single-range mode close to those of a multipart host (measured in
    // bench/incremental) while it saves the requests of small entries.
    static constexpr qint64 RoundTripBytes = 16 * 1024;
    // A Range header stays below what servers accept in a header line: nginx's
    // large_client_header_buffers (8 KiB by default, for the whole line) and Apache's
    // LimitRequestFieldSize (8190). Half of it leaves room for other limits on the way.
    static constexpr int MaximumRangeHeaderLength = 4096;
    // Apache serves at most this many ranges of one request (MaxRanges) by default. A host
    // that serves fewer (lighttpd: 10) shows it by the parts of its answer.
    static constexpr int MaximumRangesPerRequest = 200;
    // Requests in flight at once share the bytes still wanted (see shareOf), but none carries
    // less than this: below it, a request's round trip costs more than the connection it
    // keeps busy wins.
    static constexpr qint64 MinimumShareBytes = 256 * 1024;

    // The ranges a request may carry in a mode, before a host has shown a limit of its own.
    static int rangesPerRequest(Mode mode) { return mode == Mode::SingleRange ? 1 : MaximumRangesPerRequest; }

    // The largest gap that is cheaper fetched than kept apart, where a request carries at most
    // rangesPerRequest ranges.
    static qint64 mergeableGap(int rangesPerRequest);
    static qint64 mergeableGap(Mode mode) { return mergeableGap(rangesPerRequest(mode)); }

    // The ranges of the next request for the wanted ranges, in file order, merged where the gap
    // is cheaper fetched; at most bytesPerRequest bytes in all (a single range longer than that
    // is cut to it), at most rangesPerRequest ranges and as many as the Range header can hold.
    static QVector<ByteRange> nextRequest(const ByteRanges &wanted, int rangesPerRequest, qint64 bytesPerRequest);
    static QVector<ByteRange> nextRequest(const ByteRanges &wanted, Mode mode, qint64 bytesPerRequest)
    {
        return nextRequest(wanted, rangesPerRequest(mode), bytesPerRequest);
    }

    // The bytes the next request takes of wantedBytes not yet in any request, where slots
    // requests may be in flight: a slot's share of what is left, so that every connection
    // carries some of it and those that finish first take on the rest in ever smaller shares
    // (a connection on a lossy path may move a tenth of what another does). At least
    // MinimumShareBytes, at most bytesPerRequest.
    static qint64 shareOf(qint64 wantedBytes, int slots, qint64 bytesPerRequest);

    static QByteArray rangeHeader(const QVector<ByteRange> &ranges);
};
