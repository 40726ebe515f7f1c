#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What a later attempt needs to continue a partly written body: the URL it came from, the
// validators that tell whether the server still has the same file, and the file's full size.
struct ResumeRecord
{
    QString url;
    QByteArray etag;
    QByteArray lastModified;
    qint64 total = -1; // -1 when the server declared no size

    // The validator to send as If-Range: the ETag when it is a strong one, else Last-Modified;
    // empty when there is neither. A weak ETag cannot vouch for the bytes of a range.
    QByteArray ifRangeValidator() const;

    // False only when both this record and the server name an ETag and the two differ even
    // when compared weakly: a server that honours Range but ignores If-Range is still caught.
    bool sameEntityTag(const QByteArray &serverEtag) const;

    // Whether a body of partSize bytes that this record describes can be continued from url;
    // a complete body too, which only needs the server's word that it still has the same file.
    // Without a validator the server could not tell a changed file, and the pieces of two
    // packages would end up in one.
    bool canContinue(const QString &fromUrl, qint64 partSize) const;

    QByteArray toJson() const;
    static std::optional<ResumeRecord> fromJson(const QByteArray &json);
};
