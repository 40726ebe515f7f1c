#include "packagewriter.h"

#include "chunking/contentchunker.h"
#include "package/piecedeflater.h"

#include <QFile>
#include <QtEndian>

#include <zlib.h>

#include <memory>

namespace {

constexpr quint32 LocalHeaderSignature = 0x04034b50;
constexpr quint32 CentralHeaderSignature = 0x02014b50;
constexpr quint32 EndSignature = 0x06054b50;
constexpr int LocalHeaderSize = 30;
constexpr quint16 VersionNeeded = 20;
constexpr quint16 VersionMadeBy = (3 << 8) | 20; // Unix, so that the modes below count
constexpr quint16 Utf8NameFlag = 1 << 11;
constexpr quint16 FixedTime = 0;
constexpr quint16 FixedDate = (0 << 9) | (1 << 5) | 1; // 1980-01-01, the first day a ZIP can hold
constexpr quint32 FileMode = 0100644;
constexpr quint32 ExecutableMode = 0100755;
constexpr quint32 FolderMode = 040755;
constexpr quint32 MsDosFolder = 0x10;
constexpr qint64 ProbeSize = 256 * 1024;

class Bytes
{
public:
    Bytes &u16(quint16 v) { return put(v); }
    Bytes &u32(quint32 v) { return put(v); }
    Bytes &raw(const QByteArray &bytes) { data += bytes; return *this; }
    QByteArray data;

private:
    template<typename T>
    Bytes &put(T v)
    {
        char bytes[sizeof(T)];
        qToLittleEndian(v, bytes);
        data.append(bytes, int(sizeof(T)));
        return *this;
    }
};

bool isAscii(const QByteArray &name)
{
    for (char c : name) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

quint16 flagsFor(const QByteArray &name)
{
    return isAscii(name) ? 0 : Utf8NameFlag;
}

} // namespace

PackageWriter::PackageWriter(QFile &package)
    : out(package)
{
}

bool PackageWriter::fail(const QString &reason)
{
    if (error.isEmpty())
        error = reason;
    return false;
}

bool PackageWriter::failSource(const QString &reason)
{
    if (error.isEmpty())
        failedOnSource = true;
    return fail(reason);
}

void PackageWriter::reportRead(qint64 bytes)
{
    bytesRead += bytes;
    if (progress)
        progress(bytesRead);
}

bool PackageWriter::write(const QByteArray &bytes)
{
    if (out.write(bytes) != bytes.size())
        return fail(QStringLiteral("cannot write the package: %1").arg(out.errorString()));
    if (out.pos() > MaximumPosition)
        return fail(QStringLiteral("the package would be larger than 4 GiB, which this tool does not write"));
    return true;
}

bool PackageWriter::seekTo(qint64 position)
{
    if (!out.seek(position))
        return fail(QStringLiteral("cannot write the package: %1").arg(out.errorString()));
    return true;
}

bool PackageWriter::addFolder(const QByteArray &name)
{
    if (entries.size() >= MaximumEntries)
        return fail(QStringLiteral("more than %1 files and folders, which this tool does not write").arg(MaximumEntries));
    Entry entry;
    entry.name = name;
    entry.localHeaderOffset = out.pos();
    entry.externalAttributes = (FolderMode << 16) | MsDosFolder;
    if (!writeLocalHeader(entry))
        return false;
    entries.append(entry);
    return true;
}

bool PackageWriter::addFile(const QByteArray &name, const QString &path, bool executable)
{
    if (entries.size() >= MaximumEntries)
        return fail(QStringLiteral("more than %1 files and folders, which this tool does not write").arg(MaximumEntries));
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return failSource(QStringLiteral("cannot read %1: %2").arg(path, source.errorString()));
    const qint64 size = source.size();
    if (size > MaximumPosition)
        return failSource(QStringLiteral("%1 is larger than 4 GiB, which this tool does not write").arg(path));

    Entry entry;
    entry.name = name;
    entry.uncompressedSize = size;
    entry.localHeaderOffset = out.pos();
    entry.externalAttributes = (executable ? ExecutableMode : FileMode) << 16;
    if (!writeEntry(entry, source, size))
        return false;
    entries.append(entry);
    return true;
}

bool PackageWriter::writeEntry(Entry &entry, QFile &source, qint64 size)
{
    if (size < ChunkingThreshold)
        return writeSmall(entry, source, size);

    IndexedEntry indexed;
    const qint64 start = out.pos();
    const qint64 readBefore = bytesRead;
    if (looksCompressible(source, size)) {
        if (!writeChunked(entry, source, size, true, indexed))
            return false;
        if (double(entry.compressedSize) <= double(size) * (1.0 - MinimumSaving)) {
            chunked.append(indexed);
            return true;
        }
        // Deflate did not pay after all: the same file, stored.
        if (!out.resize(start) || !seekTo(start) || !source.seek(0))
            return fail(QStringLiteral("cannot write the package: %1").arg(out.errorString()));
        bytesRead = readBefore;
        indexed = IndexedEntry();
    }
    if (!writeChunked(entry, source, size, false, indexed))
        return false;
    chunked.append(indexed);
    return true;
}

// Deflates a few samples from the start, middle and end: a file that does not shrink there
// (packed archives, media) is stored without deflating all of it.
bool PackageWriter::looksCompressible(QFile &source, qint64 size)
{
    PieceDeflater deflater(deflateParameters());
    if (!deflater.isReady())
        return true;
    qint64 input = 0;
    qint64 output = 0;
    QByteArray piece;
    for (qint64 at : { qint64(0), size / 2 - ProbeSize / 2, size - ProbeSize }) {
        if (!source.seek(qMax<qint64>(0, at)))
            return true;
        const QByteArray sample = source.read(ProbeSize);
        if (sample.isEmpty() || !deflater.deflatePiece(sample.constData(), sample.size(), true, &piece))
            return true;
        input += sample.size();
        output += piece.size();
    }
    source.seek(0);
    return double(output) <= double(input) * (1.0 - MinimumSaving);
}

bool PackageWriter::writeSmall(Entry &entry, QFile &source, qint64 size)
{
    const QByteArray content = source.read(size);
    if (content.size() != size)
        return failSource(QStringLiteral("cannot read %1: %2").arg(source.fileName(), source.errorString()));
    reportRead(size);
    entry.crc32 = quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(content.constData()), uInt(size)));

    QByteArray deflated;
    PieceDeflater deflater(deflateParameters());
    if (size > 0 && deflater.isReady() && deflater.deflatePiece(content.constData(), size, true, &deflated)
            && double(deflated.size()) <= double(size) * (1.0 - MinimumSaving)) {
        entry.method = IndexedEntry::Deflated;
        entry.compressedSize = deflated.size();
        return writeLocalHeader(entry) && write(deflated);
    }
    entry.method = IndexedEntry::Stored;
    entry.compressedSize = size;
    return writeLocalHeader(entry) && write(content);
}

bool PackageWriter::writeChunked(Entry &entry, QFile &source, qint64 size, bool deflate, IndexedEntry &indexed)
{
    entry.method = deflate ? IndexedEntry::Deflated : IndexedEntry::Stored;
    entry.compressedSize = 0;
    // A header with the sizes still unknown holds the place; it is written again at the end.
    if (!writeLocalHeader(entry))
        return false;
    const qint64 dataOffset = out.pos();

    std::unique_ptr<PieceDeflater> deflater;
    if (deflate) {
        deflater = std::make_unique<PieceDeflater>(deflateParameters());
        if (!deflater->isReady())
            return fail(QStringLiteral("zlib cannot be initialized"));
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    ChunkReader reader(source, size);
    const char *chunk = nullptr;
    qint64 length = 0;
    qint64 consumed = 0;
    QByteArray piece;
    while (reader.next(&chunk, &length)) {
        consumed += length;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(chunk), uInt(length));
        IndexedChunk indexedChunk;
        indexedChunk.offset = out.pos();
        indexedChunk.uncompressedLength = length;
        if (deflater) {
            if (!deflater->deflatePiece(chunk, length, consumed == size, &piece))
                return fail(QStringLiteral("zlib failed to deflate %1").arg(source.fileName()));
        } else {
            piece = QByteArray::fromRawData(chunk, int(length));
        }
        indexedChunk.length = piece.size();
        indexedChunk.hash = ChunkIndex::hash(piece);
        if (!write(piece))
            return false;
        indexed.chunks.append(indexedChunk);
        reportRead(length);
    }
    if (reader.failed() || consumed != size)
        return failSource(QStringLiteral("cannot read %1: %2").arg(source.fileName(), source.errorString()));

    const qint64 end = out.pos();
    entry.crc32 = quint32(crc);
    entry.compressedSize = end - dataOffset;
    if (!seekTo(entry.localHeaderOffset) || !writeLocalHeader(entry) || !seekTo(end))
        return false;

    indexed.name = entry.name;
    indexed.method = entry.method;
    indexed.crc32 = entry.crc32;
    indexed.localHeaderOffset = entry.localHeaderOffset;
    indexed.dataOffset = dataOffset;
    indexed.compressedSize = entry.compressedSize;
    indexed.uncompressedSize = size;
    return true;
}

bool PackageWriter::writeLocalHeader(const Entry &entry)
{
    Bytes header;
    header.u32(LocalHeaderSignature)
            .u16(VersionNeeded)
            .u16(flagsFor(entry.name))
            .u16(entry.method)
            .u16(FixedTime)
            .u16(FixedDate)
            .u32(entry.crc32)
            .u32(quint32(entry.compressedSize))
            .u32(quint32(entry.uncompressedSize))
            .u16(quint16(entry.name.size()))
            .u16(0)
            .raw(entry.name);
    return write(header.data);
}

bool PackageWriter::finish()
{
    centralOffset = out.pos();
    for (const Entry &entry : qAsConst(entries)) {
        Bytes record;
        record.u32(CentralHeaderSignature)
                .u16(VersionMadeBy)
                .u16(VersionNeeded)
                .u16(flagsFor(entry.name))
                .u16(entry.method)
                .u16(FixedTime)
                .u16(FixedDate)
                .u32(entry.crc32)
                .u32(quint32(entry.compressedSize))
                .u32(quint32(entry.uncompressedSize))
                .u16(quint16(entry.name.size()))
                .u16(0)   // extra field
                .u16(0)   // comment
                .u16(0)   // disk
                .u16(0)   // internal attributes
                .u32(entry.externalAttributes)
                .u32(quint32(entry.localHeaderOffset))
                .raw(entry.name);
        if (!write(record.data))
            return false;
    }
    const qint64 centralSize = out.pos() - centralOffset;
    Bytes end;
    end.u32(EndSignature)
            .u16(0)
            .u16(0)
            .u16(quint16(entries.size()))
            .u16(quint16(entries.size()))
            .u32(quint32(centralSize))
            .u32(quint32(centralOffset))
            .u16(0);
    if (!write(end.data))
        return false;
    if (!out.flush())
        return fail(QStringLiteral("cannot write the package: %1").arg(out.errorString()));
    return true;
}
