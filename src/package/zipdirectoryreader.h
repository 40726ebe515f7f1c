#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

// Where an archive's central directory lies, as its end records say.
struct ZipEnd
{
    qint64 endRecordOffset = -1;   // the end-of-central-directory record
    qint64 zip64RecordOffset = -1; // the Zip64 end record, or -1 when there is no Zip64 locator
    quint64 entryCount = 0;
    qint64 directoryOffset = 0;
    qint64 directorySize = 0;

    bool isZip64() const { return zip64RecordOffset >= 0; }
    // The first byte of the archive's tail: the directory and the end records.
    qint64 tailOffset() const
    {
        return isZip64() && zip64RecordOffset < directoryOffset ? zip64RecordOffset : directoryOffset;
    }
};

// One record of the central directory, with its raw bytes.
struct ZipDirectoryEntry
{
    QByteArray name;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc32 = 0;
    qint64 compressedSize = 0;
    qint64 uncompressedSize = 0;
    qint64 localHeaderOffset = 0;
    QByteArray record;         // the whole record: fixed part, name, extra field, comment
    int zip64OffsetPosition = -1; // where in record the Zip64 extra holds the offset, or -1

    bool hasDataDescriptor() const { return flags & 0x0008; }
    // The record with every byte that encodes the local header offset set to zero: two
    // records that differ only in where their entries lie compare equal.
    QByteArray recordWithoutOffset() const;
};

// The fixed part, name and extra field of a local file header.
struct ZipLocalHeader
{
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc32 = 0;
    qint64 compressedSize = 0;   // from the Zip64 extra field where the header defers to it
    qint64 uncompressedSize = 0;
    QByteArray name;
    QByteArray bytes;            // the whole header as it lies in the archive
    bool hasZip64Extra = false;

    qint64 size() const { return bytes.size(); }
};

// Reads the structures of a ZIP archive from raw bytes, with every length checked against the
// bytes at hand: garbage yields an error, never a read out of bounds. The archive itself may be
// much larger than the bytes given; offsets are always those of the whole archive.
class ZipDirectoryReader
{
public:
    static constexpr int EndRecordSize = 22;
    static constexpr int Zip64LocatorSize = 20;
    static constexpr int Zip64RecordSize = 56;
    static constexpr int DirectoryRecordSize = 46;
    static constexpr int LocalHeaderFixedSize = 30;
    static constexpr int MaximumCommentSize = 0xffff;
    // The end records lie within this many bytes from the end of any archive.
    static constexpr int MaximumEndSize = EndRecordSize + MaximumCommentSize + Zip64LocatorSize;

    // Finds the end record in the last bytes of an archive of archiveSize bytes: tail holds
    // the bytes from archiveSize - tail.size() to the end. With a Zip64 locator the result
    // names zip64RecordOffset, and readZip64Record must fill in the directory's place.
    static std::optional<ZipEnd> findEnd(const QByteArray &tail, qint64 archiveSize, QString *error);

    // Completes a Zip64 end from the bytes at zip64RecordOffset (at least Zip64RecordSize).
    static bool readZip64Record(ZipEnd &end, const QByteArray &record, QString *error);

    // Parses the whole central directory; directory holds exactly its bytes.
    static std::optional<QVector<ZipDirectoryEntry>> readDirectory(const QByteArray &directory,
                                                                   const ZipEnd &end, QString *error);

    // The size of the local header starting at position at in bytes, from its fixed part
    // alone; -1 when the fixed part is not all there or has no local header signature.
    static qint64 localHeaderSize(const QByteArray &bytes, qint64 at);

    // Parses the local header starting at position at in bytes, which must hold all of it.
    static std::optional<ZipLocalHeader> readLocalHeader(const QByteArray &bytes, qint64 at,
                                                         QString *error);

    // The size of the data descriptor at the start of bytes, which follow the entry's data:
    // 12, 16, 20 or 24 bytes, whichever form repeats the directory's CRC-32 and sizes; -1 if
    // none does.
    static int dataDescriptorSize(const QByteArray &bytes, const ZipDirectoryEntry &entry,
                                  bool preferZip64);

    // Whether every byte of the local header follows from the directory record alone: the
    // fields both carry are the same (the CRC-32 and either size may be zero where a data
    // descriptor follows), so is the name, and the extra field holds the record's blocks and no others,
    // Zip64's aside (the record's holds the entry's offset, the header's its sizes). A writer
    // that made such a header makes the same one again for the same record.
    static bool localHeaderFollowsRecord(const ZipLocalHeader &header, const ZipDirectoryEntry &entry);
    static constexpr int MaximumDataDescriptorSize = 24;
};
