#include "rangeresponsecheck.h"

#include "package/byteranges.h"
#include "download/incremental/rangeresponseparser.h"

#include <QByteArray>
#include <QVector>


namespace {

// Bytes fed after the input when the header asks for it: past the parser's bound, so that
// whatever state the input left the parser in, holding on to them would show.
constexpr int FloodBytes = RangeResponseParser::MaximumBufferedBytes + 8 * 1024;
constexpr int FloodChunk = 4096;

struct Request
{
    QVector<int> chunkSizes;
    bool flood = false;
    qint64 fileSize = 0;
    ByteRanges asked;
    QByteArray contentType;
    QByteArray contentRange;
    QByteArray body;
};

struct Piece
{
    qint64 offset = 0;
    QByteArray bytes;
    bool operator==(const Piece &other) const { return offset == other.offset && bytes == other.bytes; }
};

// What one chunking made of the body; the same for every chunking.
struct Outcome
{
    bool begun = false;
    bool failed = false;
    bool complete = false;
    QVector<Piece> pieces;  // contiguous pieces joined
    bool operator==(const Outcome &other) const
    {
        return begun == other.begun && failed == other.failed && complete == other.complete
                && pieces == other.pieces;
    }
};

// The first property that failed, in words; empty while every one holds.
class Findings
{
public:
    void require(bool property, const char *what)
    {
        if (!property && first.empty())
            first = what;
    }
    std::string first;
};

int takeByte(const QByteArray &bytes, int &at)
{
    return at < bytes.size() ? uchar(bytes.at(at++)) : 0;
}

int takeShort(const QByteArray &bytes, int &at)
{
    const int high = takeByte(bytes, at);
    return high << 8 | takeByte(bytes, at);
}

QByteArray takeLine(const QByteArray &bytes, int &at)
{
    const int end = bytes.indexOf('\n', at);
    const QByteArray line = bytes.mid(at, end < 0 ? -1 : end - at);
    at = end < 0 ? bytes.size() : end + 1;
    return line;
}

Request requestOf(const QByteArray &input)
{
    Request request;
    int at = 0;
    const int small = takeByte(input, at);
    const int large = takeByte(input, at);
    request.chunkSizes = { 0, 1, 1 + small % 32, 2 + large };
    request.flood = takeByte(input, at) & 1;
    request.fileSize = takeShort(input, at);
    const int count = takeByte(input, at) % 5;
    for (int i = 0; i < count; ++i) {
        const qint64 begin = takeShort(input, at);
        const qint64 length = takeShort(input, at);
        const ByteRange range{ qMin(begin, request.fileSize), qMin(begin + length, request.fileSize) };
        if (!range.isEmpty())
            request.asked.add(range);
    }
    request.contentType = takeLine(input, at);
    request.contentRange = takeLine(input, at);
    request.body = input.mid(at);
    request.chunkSizes.first() = qMax(1, request.body.size());
    return request;
}

// Feeds the body in pieces of chunkSize, watching every byte handed on.
Outcome parse(const Request &request, int chunkSize, Findings &findings)
{
    RangeResponseParser parser;
    ByteRanges announced;
    ByteRanges handed;
    ByteRange part;
    qint64 next = 0;
    bool partCheckAllowed = true;
    parser.setPartCheck([&](const ByteRange &range, qint64 total) -> QString {
        findings.require(partCheckAllowed, "a part was checked after the body was refused");
        // A part starts only once the one before has been handed on in full.
        findings.require(next == part.end, "a part began before the one before it was handed on in full");
        if (total != request.fileSize)
            return QStringLiteral("another file size");
        if (!request.asked.contains(range))
            return QStringLiteral("not asked for");
        if (announced.intersects(range))
            return QStringLiteral("sent twice");
        announced.add(range);
        part = range;
        next = range.begin;
        return {};
    });

    Outcome outcome;
    int handlerCalls = 0;
    const RangeResponseParser::PieceHandler handler = [&](qint64 offset, const QByteArray &bytes) {
        ++handlerCalls;
        const ByteRange piece{ offset, offset + bytes.size() };
        findings.require(!piece.isEmpty(), "an empty piece was handed on");
        findings.require(offset == next && piece.end <= part.end, "a piece was handed on out of its part or out of order");
        findings.require(request.asked.contains(piece) && piece.end <= request.fileSize,
                         "a piece was handed on that was not asked for or lies beyond the file");
        findings.require(!handed.intersects(piece), "a byte was handed on twice");
        handed.add(piece);
        next = piece.end;
        if (!outcome.pieces.isEmpty()
                && outcome.pieces.last().offset + outcome.pieces.last().bytes.size() == offset)
            outcome.pieces.last().bytes.append(bytes);
        else
            outcome.pieces.append({ offset, bytes });
    };

    outcome.begun = parser.begin(request.contentType, request.contentRange);
    outcome.failed = !outcome.begun;
    const auto feed = [&](const QByteArray &chunk) {
        const int callsBefore = handlerCalls;
        const bool accepted = parser.feed(chunk, handler);
        if (outcome.failed) {
            // Refused for good: nothing more is taken, handed on or checked.
            findings.require(!accepted && handlerCalls == callsBefore, "bytes were taken after a refusal");
        }
        if (!accepted) {
            outcome.failed = true;
            partCheckAllowed = false;
            findings.require(!parser.errorString().isEmpty() && !parser.isComplete(),
                             "a refusal without a reason, or a refused body that is complete");
        }
        findings.require(parser.bufferedBytes() <= RangeResponseParser::MaximumBufferedBytes,
                         "the parser holds more than its bound");
        findings.require(handed.totalLength() <= request.body.size() + (request.flood ? FloodBytes : 0),
                         "more bytes were handed on than were fed");
    };
    for (int at = 0; at < request.body.size(); at += chunkSize)
        feed(request.body.mid(at, chunkSize));
    if (request.flood) {
        for (int sent = 0; sent < FloodBytes; sent += FloodChunk)
            feed(QByteArray(FloodChunk, 'x'));
    }
    if (outcome.failed)
        feed(QByteArray("\r\n"));

    outcome.complete = parser.isComplete();
    if (outcome.complete) {
        // Complete means every part announced was handed on in full.
        findings.require(handed == announced && !announced.isEmpty(),
                         "complete, but not every part announced was handed on in full");
        findings.require(parser.total() == request.fileSize, "complete, with another file size");
    }
    return outcome;
}

} // namespace

std::string checkRangeResponse(const uint8_t *data, size_t size)
{
    if (size > MaximumRangeResponseInput)
        return {};
    const Request request = requestOf(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    Findings findings;
    const Outcome first = parse(request, request.chunkSizes.first(), findings);
    for (int i = 1; i < request.chunkSizes.size(); ++i) {
        findings.require(parse(request, request.chunkSizes.at(i), findings) == first,
                         "another chunking of the body gave other bytes or another verdict");
    }
    return findings.first;
}
