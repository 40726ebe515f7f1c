#include "resumerecordcheck.h"

#include "download/resumerecord.h"

namespace {

bool headerSafe(const QByteArray &value)
{
    for (const char c : value) {
        if (uchar(c) < 0x20 || uchar(c) > 0x7e)
            return false;
    }
    return true;
}

bool same(const ResumeRecord &a, const ResumeRecord &b)
{
    return a.url == b.url && a.etag == b.etag && a.lastModified == b.lastModified && a.total == b.total
            && a.byRanges == b.byRanges && a.present == b.present;
}

} // namespace

std::string checkResumeRecord(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const std::optional<ResumeRecord> record = ResumeRecord::fromJson(bytes);
    if (!record)
        return {};
    if (bytes.size() > ResumeRecord::MaximumSize)
        return "a record larger than the bound was accepted";
    if (record->url.isEmpty())
        return "an accepted record names no URL";
    if (record->total < -1)
        return "an accepted record has a negative size";
    if (!headerSafe(record->etag) || !headerSafe(record->lastModified))
        return "an accepted validator cannot go into a header";
    if (!record->byRanges && !record->present.isEmpty())
        return "a record of a body from its first byte names parts";
    if (record->byRanges && record->total <= 0)
        return "a record by parts has no size";
    if (record->present.ranges().size() > ResumeRecord::MaximumRanges)
        return "an accepted record has more parts than the bound";
    qint64 previousEnd = -1;
    for (const ByteRange &range : record->present.ranges()) {
        if (range.begin < 0 || range.isEmpty() || range.begin <= previousEnd || range.end > record->total)
            return "accepted parts are out of order, touch, overlap or lie beyond the file";
        previousEnd = range.end;
    }
    const std::optional<ResumeRecord> again = ResumeRecord::fromJson(record->toJson());
    if (!again || !same(*record, *again))
        return "an accepted record does not read back the same from what it writes";
    return {};
}
