/*
 * Builds ZIP archives in memory, with header fields that may contradict the data. Entries queue up
 * through add, and write turns them into bytes in one pass: it appends each local record to the
 * output, collects the matching central directory record on the side, then joins the two and
 * closes with the end record. archive, spans and writeTo each run that pass afresh, so spans fit
 * an archive only if no entry is added between the calls.
 */
#include "rawzipwriter.h"

#include <QFile>
#include <QtEndian>

namespace {

void put16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

quint16 dosTime(const QTime &time)
{
    // Seconds are halved to fit five bits, so odd ones round down: 10:20:30 packs as 10 << 11 | 20
    // << 5 | 15 = 0x528f.
    return quint16(time.hour() << 11 | time.minute() << 5 | time.second() / 2);
}

quint16 dosDate(const QDate &date)
{
    // Years count from 1980 in the top seven bits: 2021-06-15 packs as 41 << 9 | 6 << 5 | 15 =
    // 0x52cf.
    return quint16((date.year() - 1980) << 9 | date.month() << 5 | date.day());
}

QByteArray storedBytesOf(const RawZipEntry &entry)
{
    // An override wins even when it holds no bytes, since the test is whether it was set.
    if (entry.storedBytes)
        return *entry.storedBytes;
    return entry.method == RawZipEntry::Deflated ? RawZipWriter::deflate(entry.data) : entry.data;
}

// The fields that the local header and the central directory record share.
void putCommonFields(QByteArray &out, const RawZipEntry &entry, quint32 compressedSize)
{
    put16(out, 20);  // version needed to extract
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, dosTime(entry.modified.time()));
    put16(out, dosDate(entry.modified.date()));
    put32(out, entry.crc.value_or(RawZipWriter::crc32(entry.data)));
    put32(out, compressedSize);
    put32(out, entry.uncompressedSize.value_or(quint32(entry.data.size())));
    put16(out, quint16(entry.name.size()));
    put16(out, quint16(entry.extraField.size()));
}

} // namespace

RawZipEntry RawZipEntry::file(const QByteArray &name, const QByteArray &data, Method method)
{
    RawZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.method = method;
    entry.externalAttributes = 0100644u << 16;
    return entry;
}

RawZipEntry RawZipEntry::directory(const QByteArray &name)
{
    RawZipEntry entry;
    entry.name = name;
    // The upper half holds the Unix mode, the lower half the DOS directory bit. The name is stored
    // as given, so a trailing slash is up to the caller.
    entry.externalAttributes = (040755u << 16) | 0x10;
    return entry;
}

RawZipEntry RawZipEntry::unixSymlink(const QByteArray &name, const QByteArray &target,
                                     quint8 hostSystem)
{
    RawZipEntry entry;
    entry.name = name;
    entry.data = target;
    entry.hostSystem = hostSystem;
    entry.externalAttributes = 0120777u << 16;
    return entry;
}

void RawZipWriter::add(const RawZipEntry &entry)
{
    m_entries.append(entry);
}

QByteArray RawZipWriter::archive() const
{
    return write(nullptr);
}

QList<RawZipSpan> RawZipWriter::spans() const
{
    QList<RawZipSpan> spans;
    write(&spans);
    return spans;
}

QByteArray RawZipWriter::write(QList<RawZipSpan> *spans) const
{
    QByteArray out;
    QByteArray directory;
    for (const RawZipEntry &entry : m_entries) {
        const QByteArray stored = storedBytesOf(entry);
        // Taken before the header goes out, because the directory record must point at the
        // header's first byte.
        const quint32 offset = quint32(out.size());

        put32(out, 0x04034b50);
        putCommonFields(out, entry, quint32(stored.size()));
        out.append(entry.name);
        out.append(entry.extraField);
        out.append(stored);
        if (spans)
            spans->append({ entry.name, offset, out.size() });

        put32(directory, 0x02014b50);
        put16(directory, quint16(entry.hostSystem << 8 | 20));
        putCommonFields(directory, entry, quint32(stored.size()));
        put16(directory, 0);  // comment length
        put16(directory, 0);  // disk number
        put16(directory, 0);  // internal attributes
        put32(directory, entry.externalAttributes);
        put32(directory, offset);
        directory.append(entry.name);
        directory.append(entry.extraField);
    }
    const quint32 directoryOffset = quint32(out.size());
    out.append(directory);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count goes in twice, for this disk and for the whole archive.
    put16(out, quint16(m_entries.size()));
    put16(out, quint16(m_entries.size()));
    put32(out, quint32(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

bool RawZipWriter::writeTo(const QString &path) const
{
    QFile file(path);
    const QByteArray bytes = archive();
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray RawZipWriter::extraField(quint16 id, const QByteArray &data)
{
    QByteArray field;
    put16(field, id);
    put16(field, quint16(data.size()));
    return field + data;
}

QByteArray RawZipWriter::unicodePathField(const QByteArray &storedName, const QByteArray &utf8Name,
                                          quint8 version, std::optional<quint32> nameCrc)
{
    QByteArray data(1, char(version));
    put32(data, nameCrc.value_or(crc32(storedName)));
    return extraField(0x7075, data + utf8Name);
}

QByteArray RawZipWriter::deflate(const QByteArray &data)
{
    // For empty input qCompress returns just its length prefix, which leaves no stream to cut out
    // below.
    if (data.isEmpty())
        return QByteArray("\x03\x00", 2);  // one final block with no symbols
    // qCompress gives a 4-byte length, a 2-byte zlib header, the raw stream and a 4-byte Adler-32.
    const QByteArray wrapped = qCompress(data, 6);
    return wrapped.mid(6, wrapped.size() - 10);
}

quint32 RawZipWriter::crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (char byte : data) {
        // The cast keeps a byte above 0x7f from being sign-extended into the upper bits of crc.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
