#include "resumerecord.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString UrlKey = QStringLiteral("url");
const QString EtagKey = QStringLiteral("etag");
const QString LastModifiedKey = QStringLiteral("lastModified");
const QString TotalKey = QStringLiteral("total");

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
    return url == fromUrl && !ifRangeValidator().isEmpty() && total > 0 && partSize > 0
            && partSize <= total;
}

QByteArray ResumeRecord::toJson() const
{
    QJsonObject object;
    object.insert(UrlKey, url);
    object.insert(EtagKey, QString::fromLatin1(etag));
    object.insert(LastModifiedKey, QString::fromLatin1(lastModified));
    // A double holds every size up to 2^53 bytes exactly.
    object.insert(TotalKey, double(total));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ResumeRecord> ResumeRecord::fromJson(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    const QJsonObject object = document.object();
    if (!document.isObject() || !object.value(UrlKey).isString() || !object.value(TotalKey).isDouble())
        return std::nullopt;

    ResumeRecord record;
    record.url = object.value(UrlKey).toString();
    record.etag = object.value(EtagKey).toString().toLatin1();
    record.lastModified = object.value(LastModifiedKey).toString().toLatin1();
    record.total = qint64(object.value(TotalKey).toDouble());
    return record;
}
