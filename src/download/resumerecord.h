#pragma once

#include "package/byteranges.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What a later attempt needs to continue a partly written body: the URL it came from, the
// validators that tell whether the server still has the same file, the file's full size and,
// for a body written by parts at their places, which bytes of it are there.
//
// The record is a file in the temporary folder, which other programs may write: its reader
// takes exactly what toJson() writes and nothing else, no larger than MaximumSize.
struct ResumeRecord
{
    // A record is a few hundred bytes, a few kilobytes with its parts; anything larger at its
    // path is not one of ours, and is refused before it is read.
    static constexpr qint64 MaximumSize = 64 * 1024;
    // The parts of a body written by ranges stay few: those in flight at once and the gaps
    // between them.
    static constexpr int MaximumRanges = 1024;

    QString url;
    QByteArray etag;
    QByteArray lastModified;
    qint64 total = -1; // -1 when the server declared no size

    // Whether the body was written by parts, each at its place: then present says which of its
    // bytes are there (and written to the disk before this record was). Otherwise the body was
    // written from its first byte on, and its size says how far it got.
    bool byRanges = false;
    ByteRanges present;

    // The validator to send as If-Range: the ETag when it is a strong one, else Last-Modified;
    // empty when there is neither. A weak ETag cannot vouch for the bytes of a range.
    QByteArray ifRangeValidator() const;

    // False only when both this record and the server name an ETag and the two differ even
    // when compared weakly: a server that honours Range but ignores If-Range is still caught.
    bool sameEntityTag(const QByteArray &serverEtag) const;

    // Whether a body of partSize bytes that this record describes can be continued from url;
    // a complete body too, which only needs the server's word that it still has the same file.
    // Without a validator the server could not tell a changed file, and the pieces of two
    // packages would end up in one. A body by parts must be at least as long as its last part.
    bool canContinue(const QString &fromUrl, qint64 partSize) const;

    QByteArray toJson() const;
    // The record in json, or nothing when json is anything but a record as toJson() writes it,
    // byte for byte: another type or a missing field, a field it does not know or names twice,
    // a size that is no whole number of bytes, parts out of order, touching, overlapping or
    // beyond the total, more than MaximumRanges of them, validators with control characters,
    // more than MaximumSize bytes.
    static std::optional<ResumeRecord> fromJson(const QByteArray &json);
};
