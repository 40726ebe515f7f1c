/*
 * Checks the frame that the published binary files share and hands the parser a reader placed just
 * past it. open() tests size, magic and checksum before version and hash size, so a damaged file
 * is reported as damaged and not as one of another version. readFile() only bounds and loads the
 * bytes; open() still has to judge them.
 */
#include "binaryfields.h"

#include "chunkindex.h"

#include <QFile>

namespace {

constexpr int HashSize = 32;

} // namespace

std::optional<FieldReader> PublishedFormat::open(const QByteArray &bytes, QString *error) const
{
    const auto fail = [error](const QString &reason) -> std::optional<FieldReader> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    if (bytes.size() > maximumSize)
        return fail(QStringLiteral("the %1 is larger than %2 bytes").arg(QLatin1String(name)).arg(maximumSize));
    if (bytes.size() < headerSize + HashSize || std::memcmp(bytes.constData(), magic, 8) != 0)
        return fail(QStringLiteral("not a %1").arg(QLatin1String(kind)));
    const int bodySize = bytes.size() - HashSize;
    const ChunkIndex::Hash sum = ChunkIndex::hash(bytes.constData(), bodySize);
    if (std::memcmp(sum.data(), bytes.constData() + bodySize, HashSize) != 0)
        return fail(QStringLiteral("the %1 is damaged (its checksum does not match)").arg(QLatin1String(name)));

    // Ending at bodySize keeps the checksum out of has() and left(). The reader refers to bytes,
    // which must outlive it.
    FieldReader in(bytes, bodySize);
    in.raw(8);
    const quint16 found = in.u16();
    if (found != version)
        return fail(QStringLiteral("the %1 has format version %2; this program reads version %3")
                            .arg(QLatin1String(name)).arg(found).arg(version));
    if (in.u16() != HashSize)
        return fail(QStringLiteral("the %1 uses an unknown hash size").arg(QLatin1String(name)));
    return in;
}

std::optional<QByteArray> PublishedFormat::readFile(const QString &path, QString *error) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    if (file.size() > maximumSize) {
        if (error)
            *error = QStringLiteral("the %1 is larger than %2 bytes").arg(QLatin1String(name)).arg(maximumSize);
        return std::nullopt;
    }
    // One byte more than the bound is asked for, so a file that grew after the size check comes
    // back too long and open() refuses it.
    return file.read(maximumSize + 1);
}
