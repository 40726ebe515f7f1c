#include "zipdirectoryreader.h"

#include <QtEndian>

#include <limits>

namespace {

constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 DirectorySignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr quint32 Zip64LocatorSignature = 0x07064b50;
constexpr quint32 Zip64RecordSignature = 0x06064b50;
constexpr quint32 DataDescriptorSignature = 0x08074b50;
constexpr quint16 Zip64ExtraId = 0x0001;
constexpr quint32 Deferred32 = 0xffffffffu; // "see the Zip64 extra field"
constexpr quint16 Deferred16 = 0xffff;

// Every read goes through here: the caller has checked the bounds, so these only decode.
quint16 get16(const QByteArray &bytes, qint64 at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 get32(const QByteArray &bytes, qint64 at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

quint64 get64(const QByteArray &bytes, qint64 at)
{
    return qFromLittleEndian<quint64>(bytes.constData() + at);
}

// True when length bytes starting at at lie within bytes; safe against overflow.
bool fits(const QByteArray &bytes, qint64 at, qint64 length)
{
    return at >= 0 && length >= 0 && at <= bytes.size() && length <= bytes.size() - at;
}

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

// A 64-bit count or offset taken from the archive: it must also be a valid file position.
bool toPosition(quint64 value, qint64 *position)
{
    if (value > quint64(std::numeric_limits<qint64>::max()))
        return false;
    *position = qint64(value);
    return true;
}

struct ExtraBlock
{
    qint64 dataOffset = -1; // within the bytes the extra field was found in
    int size = 0;
};

// Finds the block with the given id in the extra field at [at, at + length) of bytes.
ExtraBlock findExtraBlock(const QByteArray &bytes, qint64 at, int length, quint16 id)
{
    qint64 position = at;
    const qint64 end = at + length;
    while (end - position >= 4) {
        const quint16 blockId = get16(bytes, position);
        const quint16 blockSize = get16(bytes, position + 2);
        if (blockSize > end - position - 4)
            break; // a block that overruns the field: nothing after it can be trusted
        if (blockId == id)
            return { position + 4, blockSize };
        position += 4 + blockSize;
    }
    return {};
}

// The blocks of the extra field at [at, at + length) of bytes other than Zip64's, as they lie;
// empty when a block overruns the field.
std::optional<QByteArray> blocksWithoutZip64(const QByteArray &bytes, qint64 at, int length)
{
    QByteArray kept;
    qint64 position = at;
    const qint64 end = at + length;
    while (position < end) {
        if (end - position < 4)
            return std::nullopt;
        const quint16 blockSize = get16(bytes, position + 2);
        if (blockSize > end - position - 4)
            return std::nullopt;
        if (get16(bytes, position) != Zip64ExtraId)
            kept += bytes.mid(int(position), 4 + blockSize);
        position += 4 + blockSize;
    }
    return kept;
}

} // namespace

QByteArray ZipDirectoryEntry::recordWithoutOffset() const
{
    QByteArray masked = record;
    if (masked.size() >= ZipDirectoryReader::DirectoryRecordSize)
        std::fill_n(masked.data() + 42, 4, '\0');
    if (zip64OffsetPosition >= 0 && fits(masked, zip64OffsetPosition, 8))
        std::fill_n(masked.data() + zip64OffsetPosition, 8, '\0');
    return masked;
}

std::optional<ZipEnd> ZipDirectoryReader::findEnd(const QByteArray &tail, qint64 archiveSize,
                                                  QString *error)
{
    const qint64 tailOffset = archiveSize - tail.size();
    if (tailOffset < 0) {
        fail(error, QStringLiteral("more tail bytes than the archive has"));
        return std::nullopt;
    }

    // Search backwards: the last record whose comment reaches exactly to the end of the
    // archive is the real one; a comment may itself contain the signature.
    for (qint64 at = qint64(tail.size()) - EndRecordSize; at >= 0; --at) {
        if (get32(tail, at) != EndSignature)
            continue;
        const quint16 commentSize = get16(tail, at + 20);
        if (at + EndRecordSize + commentSize != tail.size())
            continue;

        if (get16(tail, at + 4) != 0 || get16(tail, at + 6) != 0) {
            fail(error, QStringLiteral("archive spans several disks"));
            return std::nullopt;
        }

        ZipEnd end;
        end.endRecordOffset = tailOffset + at;
        end.entryCount = get16(tail, at + 10);
        end.directorySize = get32(tail, at + 12);
        end.directoryOffset = get32(tail, at + 16);

        const qint64 locator = at - Zip64LocatorSize;
        if (locator >= 0 && get32(tail, locator) == Zip64LocatorSignature) {
            const quint32 disk = get32(tail, locator + 4);
            const quint32 disks = get32(tail, locator + 16);
            if (disk != 0 || disks > 1) {
                fail(error, QStringLiteral("archive spans several disks"));
                return std::nullopt;
            }
            qint64 recordOffset = 0;
            if (!toPosition(get64(tail, locator + 8), &recordOffset)
                    || recordOffset > end.endRecordOffset - Zip64LocatorSize - Zip64RecordSize) {
                fail(error, QStringLiteral("Zip64 locator points outside the archive"));
                return std::nullopt;
            }
            end.zip64RecordOffset = recordOffset;
            return end;
        }

        if (end.directoryOffset > end.endRecordOffset
                || end.directorySize > end.endRecordOffset - end.directoryOffset) {
            fail(error, QStringLiteral("central directory lies outside the archive"));
            return std::nullopt;
        }
        if (end.entryCount * DirectoryRecordSize > quint64(end.directorySize)) {
            fail(error, QStringLiteral("central directory too small for its entries"));
            return std::nullopt;
        }
        return end;
    }
    fail(error, QStringLiteral("no end of central directory record"));
    return std::nullopt;
}

bool ZipDirectoryReader::readZip64Record(ZipEnd &end, const QByteArray &record, QString *error)
{
    if (!fits(record, 0, Zip64RecordSize) || get32(record, 0) != Zip64RecordSignature)
        return fail(error, QStringLiteral("no Zip64 end record where the locator points"));
    if (get32(record, 16) != 0 || get32(record, 20) != 0)
        return fail(error, QStringLiteral("archive spans several disks"));

    const quint64 entryCount = get64(record, 32);
    qint64 directorySize = 0;
    qint64 directoryOffset = 0;
    if (!toPosition(get64(record, 40), &directorySize) || !toPosition(get64(record, 48), &directoryOffset)
            || directoryOffset > end.zip64RecordOffset
            || directorySize > end.zip64RecordOffset - directoryOffset)
        return fail(error, QStringLiteral("central directory lies outside the archive"));
    if (entryCount > quint64(directorySize) / DirectoryRecordSize)
        return fail(error, QStringLiteral("central directory too small for its entries"));

    end.entryCount = entryCount;
    end.directorySize = directorySize;
    end.directoryOffset = directoryOffset;
    return true;
}

std::optional<QVector<ZipDirectoryEntry>> ZipDirectoryReader::readDirectory(
        const QByteArray &directory, const ZipEnd &end, QString *error)
{
    if (directory.size() != end.directorySize || end.entryCount > quint64(directory.size()) / DirectoryRecordSize) {
        fail(error, QStringLiteral("central directory of the wrong size"));
        return std::nullopt;
    }

    QVector<ZipDirectoryEntry> entries;
    entries.reserve(int(end.entryCount));
    qint64 at = 0;
    for (quint64 i = 0; i < end.entryCount; ++i) {
        if (!fits(directory, at, DirectoryRecordSize) || get32(directory, at) != DirectorySignature) {
            fail(error, QStringLiteral("central directory record %1 is damaged").arg(i));
            return std::nullopt;
        }
        const int nameSize = get16(directory, at + 28);
        const int extraSize = get16(directory, at + 30);
        const int commentSize = get16(directory, at + 32);
        const qint64 recordSize = qint64(DirectoryRecordSize) + nameSize + extraSize + commentSize;
        if (!fits(directory, at, recordSize)) {
            fail(error, QStringLiteral("central directory record %1 overruns the directory").arg(i));
            return std::nullopt;
        }
        if (get16(directory, at + 34) != 0 && get16(directory, at + 34) != Deferred16) {
            fail(error, QStringLiteral("archive spans several disks"));
            return std::nullopt;
        }

        ZipDirectoryEntry entry;
        entry.record = directory.mid(int(at), int(recordSize));
        entry.flags = get16(directory, at + 8);
        entry.method = get16(directory, at + 10);
        entry.crc32 = get32(directory, at + 16);
        entry.name = entry.record.mid(DirectoryRecordSize, nameSize);

        quint64 compressed = get32(directory, at + 20);
        quint64 uncompressed = get32(directory, at + 24);
        quint64 offset = get32(directory, at + 42);

        // The Zip64 extra field holds, in this order, each value whose field says "deferred".
        if (compressed == Deferred32 || uncompressed == Deferred32 || offset == Deferred32) {
            const qint64 extraAt = DirectoryRecordSize + nameSize;
            const ExtraBlock zip64 = findExtraBlock(entry.record, extraAt, extraSize, Zip64ExtraId);
            qint64 position = zip64.dataOffset;
            const qint64 blockEnd = zip64.dataOffset + zip64.size;
            auto take = [&](quint64 &value) {
                if (value != Deferred32)
                    return true;
                if (position < 0 || blockEnd - position < 8)
                    return false;
                value = get64(entry.record, position);
                position += 8;
                return true;
            };
            if (!take(uncompressed) || !take(compressed)) {
                fail(error, QStringLiteral("central directory record %1 lacks its Zip64 sizes").arg(i));
                return std::nullopt;
            }
            if (offset == Deferred32) {
                const qint64 offsetPosition = position;
                if (!take(offset)) {
                    fail(error, QStringLiteral("central directory record %1 lacks its Zip64 offset").arg(i));
                    return std::nullopt;
                }
                entry.zip64OffsetPosition = int(offsetPosition);
            }
        }
        if (!toPosition(compressed, &entry.compressedSize) || !toPosition(uncompressed, &entry.uncompressedSize)
                || !toPosition(offset, &entry.localHeaderOffset)
                || entry.localHeaderOffset > end.directoryOffset) {
            fail(error, QStringLiteral("central directory record %1 points outside the archive").arg(i));
            return std::nullopt;
        }
        entries.append(entry);
        at += recordSize;
    }
    if (at != directory.size()) {
        fail(error, QStringLiteral("central directory holds more than its entries"));
        return std::nullopt;
    }
    return entries;
}

qint64 ZipDirectoryReader::localHeaderSize(const QByteArray &bytes, qint64 at)
{
    if (!fits(bytes, at, LocalHeaderFixedSize) || get32(bytes, at) != LocalHeaderSignature)
        return -1;
    return qint64(LocalHeaderFixedSize) + get16(bytes, at + 26) + get16(bytes, at + 28);
}

std::optional<ZipLocalHeader> ZipDirectoryReader::readLocalHeader(const QByteArray &bytes, qint64 at,
                                                                  QString *error)
{
    const qint64 size = localHeaderSize(bytes, at);
    if (size < 0) {
        fail(error, QStringLiteral("no local header"));
        return std::nullopt;
    }
    if (!fits(bytes, at, size)) {
        fail(error, QStringLiteral("local header cut short"));
        return std::nullopt;
    }

    ZipLocalHeader header;
    header.bytes = bytes.mid(int(at), int(size));
    header.flags = get16(header.bytes, 6);
    header.method = get16(header.bytes, 8);
    header.crc32 = get32(header.bytes, 14);
    const int nameSize = get16(header.bytes, 26);
    const int extraSize = get16(header.bytes, 28);
    header.name = header.bytes.mid(LocalHeaderFixedSize, nameSize);

    quint64 compressed = get32(header.bytes, 18);
    quint64 uncompressed = get32(header.bytes, 22);
    const ExtraBlock zip64 = findExtraBlock(header.bytes, LocalHeaderFixedSize + nameSize, extraSize,
                                            Zip64ExtraId);
    header.hasZip64Extra = zip64.dataOffset >= 0;
    // In a local header the Zip64 field holds both sizes whenever either is deferred.
    if (compressed == Deferred32 || uncompressed == Deferred32) {
        if (zip64.dataOffset < 0 || zip64.size < 16) {
            fail(error, QStringLiteral("local header lacks its Zip64 sizes"));
            return std::nullopt;
        }
        uncompressed = get64(header.bytes, zip64.dataOffset);
        compressed = get64(header.bytes, zip64.dataOffset + 8);
    }
    if (!toPosition(compressed, &header.compressedSize) || !toPosition(uncompressed, &header.uncompressedSize)) {
        fail(error, QStringLiteral("local header sizes out of range"));
        return std::nullopt;
    }
    return header;
}

int ZipDirectoryReader::dataDescriptorSize(const QByteArray &bytes, const ZipDirectoryEntry &entry,
                                           bool preferZip64)
{
    auto matches = [&](qint64 at, bool wide) {
        const int sizeBytes = wide ? 8 : 4;
        if (!fits(bytes, at, 4 + 2 * sizeBytes) || get32(bytes, at) != entry.crc32)
            return false;
        const quint64 compressed = wide ? get64(bytes, at + 4) : get32(bytes, at + 4);
        const quint64 uncompressed = wide ? get64(bytes, at + 4 + sizeBytes) : get32(bytes, at + 8);
        return compressed == quint64(entry.compressedSize) && uncompressed == quint64(entry.uncompressedSize);
    };

    const bool signature = fits(bytes, 0, 4) && get32(bytes, 0) == DataDescriptorSignature;
    const bool widths[2] = { preferZip64, !preferZip64 };
    if (signature) {
        for (bool wide : widths) {
            if (matches(4, wide))
                return wide ? 24 : 16;
        }
    }
    for (bool wide : widths) {
        if (matches(0, wide))
            return wide ? 20 : 12;
    }
    return -1;
}

bool ZipDirectoryReader::localHeaderFollowsRecord(const ZipLocalHeader &header, const ZipDirectoryEntry &entry)
{
    const QByteArray &local = header.bytes;
    const QByteArray &record = entry.record;
    if (!fits(local, 0, LocalHeaderFixedSize) || !fits(record, 0, DirectoryRecordSize))
        return false;
    // Version needed, flags, method, time and date; then CRC-32 and both sizes.
    if (local.mid(4, 10) != record.mid(6, 10))
        return false;
    // CRC-32, compressed and uncompressed size: each as in the record, or left zero before a
    // data descriptor.
    for (int field = 0; field < 3; ++field) {
        const quint32 value = get32(local, 14 + 4 * field);
        if (value != get32(record, 16 + 4 * field) && !(entry.hasDataDescriptor() && value == 0))
            return false;
    }
    if (header.name != entry.name)
        return false;

    const int localExtraSize = get16(local, 28);
    const int recordNameSize = get16(record, 28);
    const int recordExtraSize = get16(record, 30);
    if (!fits(local, LocalHeaderFixedSize + header.name.size(), localExtraSize)
            || !fits(record, DirectoryRecordSize + recordNameSize, recordExtraSize))
        return false;
    const std::optional<QByteArray> localBlocks = blocksWithoutZip64(local, LocalHeaderFixedSize + header.name.size(),
                                                                     localExtraSize);
    const std::optional<QByteArray> recordBlocks = blocksWithoutZip64(record, DirectoryRecordSize + recordNameSize,
                                                                      recordExtraSize);
    return localBlocks && recordBlocks && *localBlocks == *recordBlocks;
}
