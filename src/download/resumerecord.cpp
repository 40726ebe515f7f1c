#include "resumerecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

const QString UrlKey = QStringLiteral("url");
const QString EtagKey = QStringLiteral("etag");
const QString LastModifiedKey = QStringLiteral("lastModified");
const QString TotalKey = QStringLiteral("total");
const QString RangesKey = QStringLiteral("ranges");

// A double holds every whole number up to 2^53 exactly: sizes and offsets of any real file.
constexpr double LargestExactSize = 9007199254740992.0;
// Validators are short tokens and dates; a header line of the network layer is bounded too.
constexpr int MaximumValidatorLength = 1024;

std::optional<qint64> wholeNumber(const QJsonValue &value, double lowest)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!(number >= lowest && number <= LargestExactSize) || std::floor(number) != number)
        return std::nullopt;
    return qint64(number);
}

// Printable ASCII only: what a header field of the server may carry, and never a line break
// that would end the If-Range header the value goes into.
std::optional<QByteArray> validator(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    if (text.size() > MaximumValidatorLength)
        return std::nullopt;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return std::nullopt;
    }
    return text.toLatin1();
}

// Sorted, apart from each other (as ByteRanges keeps them), within the file.
std::optional<ByteRanges> rangesFrom(const QJsonValue &value, qint64 total)
{
    if (!value.isArray() || total <= 0)
        return std::nullopt;
    const QJsonArray list = value.toArray();
    if (list.size() > ResumeRecord::MaximumRanges)
        return std::nullopt;
    ByteRanges ranges;
    qint64 previousEnd = -1;
    for (const QJsonValue &item : list) {
        const QJsonArray pair = item.toArray();
        if (!item.isArray() || pair.size() != 2)
            return std::nullopt;
        const std::optional<qint64> begin = wholeNumber(pair.at(0), 0);
        const std::optional<qint64> end = wholeNumber(pair.at(1), 1);
        if (!begin || !end || *begin >= *end || *end > total || *begin <= previousEnd)
            return std::nullopt;
        ranges.add({ *begin, *end });
        previousEnd = *end;
    }
    return ranges;
}

} // namespace

QByteArray ResumeRecord::ifRangeValidator() const
{
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return lastModified;
}

bool ResumeRecord::sameEntityTag(const QByteArray &serverEtag) const
{
    auto opaque = [](const QByteArray &tag) { return tag.startsWith("W/") ? tag.mid(2) : tag; };
    return etag.isEmpty() || serverEtag.isEmpty() || opaque(etag) == opaque(serverEtag);
}

bool ResumeRecord::canContinue(const QString &fromUrl, qint64 partSize) const
{
    if (url != fromUrl || ifRangeValidator().isEmpty() || total <= 0 || partSize > total)
        return false;
    if (byRanges)
        return !present.isEmpty() && partSize >= present.ranges().last().end;
    return partSize > 0;
}

QByteArray ResumeRecord::toJson() const
{
    QJsonObject object;
    object.insert(UrlKey, url);
    object.insert(EtagKey, QString::fromLatin1(etag));
    object.insert(LastModifiedKey, QString::fromLatin1(lastModified));
    object.insert(TotalKey, double(total));
    if (byRanges) {
        QJsonArray list;
        for (const ByteRange &range : present.ranges())
            list.append(QJsonArray{ double(range.begin), double(range.end) });
        object.insert(RangesKey, list);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ResumeRecord> ResumeRecord::fromJson(const QByteArray &json)
{
    if (json.size() > MaximumSize)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key() != UrlKey && it.key() != EtagKey && it.key() != LastModifiedKey && it.key() != TotalKey
            && it.key() != RangesKey)
            return std::nullopt;
    }

    ResumeRecord record;
    const QJsonValue url = object.value(UrlKey);
    const std::optional<QByteArray> etag = validator(object.value(EtagKey));
    const std::optional<QByteArray> lastModified = validator(object.value(LastModifiedKey));
    // -1: the server declared no size (such a body is never continued).
    const std::optional<qint64> total = wholeNumber(object.value(TotalKey), -1);
    if (!url.isString() || url.toString().isEmpty() || !etag || !lastModified || !total)
        return std::nullopt;
    record.url = url.toString();
    record.etag = *etag;
    record.lastModified = *lastModified;
    record.total = *total;
    if (object.contains(RangesKey)) {
        const std::optional<ByteRanges> present = rangesFrom(object.value(RangesKey), record.total);
        if (!present)
            return std::nullopt;
        record.byRanges = true;
        record.present = *present;
    }
    // Exactly as written, byte for byte: no key twice, no other spelling of a number.
    if (record.toJson() != json)
        return std::nullopt;
    return record;
}
