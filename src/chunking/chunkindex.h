#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <optional>

class QIODevice;

// One chunk of an entry as it lies in the package: its place, its length there, the length
// it unpacks to, and the BLAKE2b-256 of its bytes in the package.
struct IndexedChunk
{
    using Hash = std::array<unsigned char, 32>;

    qint64 offset = 0;
    qint64 length = 0;
    qint64 uncompressedLength = 0;
    Hash hash {};

    bool operator==(const IndexedChunk &other) const
    {
        return offset == other.offset && length == other.length
                && uncompressedLength == other.uncompressedLength && hash == other.hash;
    }
};

// An entry of the package cut into chunks: stored entries in chunks of their bytes, deflated
// ones in pieces that each unpack on their own (the deflate stream is fully flushed at each
// chunk boundary). The chunks lie end to end and cover the entry's data exactly.
struct IndexedEntry
{
    static constexpr quint16 Stored = 0;
    static constexpr quint16 Deflated = 8;

    QByteArray name;
    quint16 method = Stored;
    quint32 crc32 = 0;
    qint64 localHeaderOffset = 0;
    qint64 dataOffset = 0;
    qint64 compressedSize = 0;
    qint64 uncompressedSize = 0;
    QVector<IndexedChunk> chunks;

    bool operator==(const IndexedEntry &other) const;
};

// The chunk index published beside a package (Tolva.zip.index): the chunks of its large
// entries, and what names the package it belongs to (its size, its BLAKE2b-512, and the
// BLAKE2b-256 of its central directory and end records, which is all an updater has of the
// package before it fetches the rest). The binary format is described in the README.
class ChunkIndex
{
public:
    using Hash = IndexedChunk::Hash;
    // The BLAKE2b-512 of the whole package, the hash its minisign signature covers.
    using PackageHash = std::array<unsigned char, 64>;

    static constexpr quint16 FormatVersion = 1;
    // Enough for about 300 000 chunks, some 20 GiB of chunked entries; anything larger is
    // refused before it is read.
    static constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;

    static Hash hash(const char *data, qint64 size);
    static Hash hash(const QByteArray &bytes) { return hash(bytes.constData(), bytes.size()); }

    qint64 packageSize = 0;
    PackageHash packageHash {};
    // Where the central directory starts; directoryHash covers [directoryOffset, packageSize).
    qint64 directoryOffset = 0;
    Hash directoryHash {};
    QVector<IndexedEntry> entries; // in package order

    QByteArray serialize() const;

    // Parses an index. Anything but a well-formed index whose entries and chunks lie in order
    // inside the package returns nothing and, when error is given, sets it to the reason.
    static std::optional<ChunkIndex> parse(const QByteArray &bytes, QString *error = nullptr);

    // Reads and parses an index file, refusing one larger than MaximumFileSize before reading.
    static std::optional<ChunkIndex> readFile(const QString &path, QString *error = nullptr);

    // Whether the index belongs to the package whose size and directory tail are given.
    bool describesPackage(qint64 size, qint64 tailOffset, const QByteArray &tail) const;
    // The same for the package in a file: its size, and the hash of its bytes from the
    // directory on, read in pieces (a directory may be far larger than an index).
    bool describesPackageFile(QIODevice &package) const;

    const IndexedEntry *entry(const QByteArray &name) const;
    qint64 chunkCount() const;

    bool operator==(const ChunkIndex &other) const;
};
