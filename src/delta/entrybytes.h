#pragma once

#include <QFile>
#include <QString>

// The uncompressed bytes of one entry of a package, mapped into memory rather than read into it:
// a stored entry where it lies in the package, a deflated one inflated first into a scratch file
// (removed again when the object goes). The bytes are held to the entry's CRC-32.
class EntryBytes
{
public:
    struct Entry
    {
        qint64 dataOffset = 0;
        quint16 method = 0;
        qint64 compressedSize = 0;
        qint64 uncompressedSize = 0;
        quint32 crc32 = 0;
    };

    EntryBytes() = default;
    ~EntryBytes();
    EntryBytes(const EntryBytes &) = delete;
    EntryBytes &operator=(const EntryBytes &) = delete;

    // False, with the reason in error, when the package cannot be read there, the data does not
    // unpack to the entry's size and CRC-32, or the scratch file cannot be written.
    bool open(const QString &packagePath, const Entry &entry, const QString &scratchPath, QString *error);

    const uchar *data() const { return mapped; }
    qint64 size() const { return length; }

private:
    bool inflateInto(QFile &package, const Entry &entry, QString *error);
    void close();

    QFile file;
    QString scratch;
    uchar *mapped = nullptr;
    qint64 length = 0;
};
