#pragma once

#include "chunking/chunkindex.h"
#include "package/byteranges.h"
#include "package/piecedeflater.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

// A binary delta from an entry of an earlier release to the same entry of the package: a
// sequence of zstd frames whose dictionary is the earlier entry's uncompressed bytes, which
// together make the entry's uncompressed bytes anew. What the entry is in both packages, how
// its data is to be deflated again, and where its delta lies in the delta file.
struct DeltaEntry
{
    using Hash = ChunkIndex::Hash;

    // The entry in the package, as its directory and chunk index name it.
    QByteArray name;
    quint16 method = IndexedEntry::Stored;
    quint32 crc32 = 0;
    qint64 localHeaderOffset = 0;
    qint64 dataOffset = 0;
    qint64 compressedSize = 0;
    qint64 uncompressedSize = 0;
    // The BLAKE2b-256 of its data as it lies in the package: what proves an entry that the chunk
    // index does not cut, which is made again as one piece.
    Hash dataHash {};
    // What its pieces are deflated with (deflated entries only).
    DeflateParameters deflate;

    // The entry of the same name in the earlier release.
    quint16 previousMethod = IndexedEntry::Stored;
    quint32 previousCrc32 = 0;
    qint64 previousCompressedSize = 0;
    qint64 previousUncompressedSize = 0;

    // The delta in the delta file, and the BLAKE2b-256 of its bytes.
    qint64 deltaOffset = 0;
    qint64 deltaLength = 0;
    Hash deltaHash {};

    bool operator==(const DeltaEntry &other) const;
};

// The deltas from one earlier release, which is named by what an updater knows of the package
// it has without reading it whole: its size and the hash of its directory, as a chunk index
// names its package.
struct DeltaRelease
{
    using Hash = ChunkIndex::Hash;

    qint64 previousSize = 0;
    qint64 previousDirectoryOffset = 0;
    Hash previousDirectoryHash {};
    qint64 deltaFileSize = 0;
    QVector<DeltaEntry> entries; // in package order, their deltas end to end

    // What the delta file's name adds to the package's: ".from-" and the first 16 bytes of the
    // earlier release's directory hash, in hexadecimal.
    QString fileSuffix() const;

    bool operator==(const DeltaRelease &other) const;
};

// The description of the deltas published beside a package (Tolva.zip.deltas): the package it
// belongs to, named as its chunk index names it, and the deltas from each earlier release the
// publishing tool was given. The binary format is described in the README.
class DeltaIndex
{
public:
    using Hash = ChunkIndex::Hash;

    static constexpr quint16 FormatVersion = 1;
    // Some 80 000 entries' deltas: anything larger is refused before it is read.
    static constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;
    // At most this many uncompressed bytes come out of one frame of a delta, so that an updater
    // holds no more of the new entry at once. Frames end where pieces of the entry end.
    static constexpr qint64 MaximumFrameContentSize = 16 * 1024 * 1024;
    // A frame's dictionary is at most this much of the previous bytes: all of them for an entry
    // up to this size, else the stretch around the frame's place (frameDictionary).
    static constexpr qint64 MaximumDictionarySize = 64 * 1024 * 1024;

    qint64 packageSize = 0;
    ChunkIndex::PackageHash packageHash {};
    qint64 directoryOffset = 0;
    Hash directoryHash {};
    QVector<DeltaRelease> releases; // by their previous directory hash, ascending

    QByteArray serialize() const;

    // Parses a description. Anything but a well-formed one whose entries lie in order inside the
    // package and whose deltas lie end to end in their files returns nothing and, when error is
    // given, sets it to the reason.
    static std::optional<DeltaIndex> parse(const QByteArray &bytes, QString *error = nullptr);
    // Reads and parses a file, refusing one larger than MaximumFileSize before reading.
    static std::optional<DeltaIndex> readFile(const QString &path, QString *error = nullptr);

    // Whether the description belongs to the package whose size and directory tail are given.
    bool describesPackage(qint64 size, qint64 tailOffset, const QByteArray &tail) const;

    // The deltas from the package of this size and directory, if any.
    const DeltaRelease *release(qint64 previousSize, qint64 previousDirectoryOffset, const Hash &previousDirectoryHash) const;

    // The previous bytes that are the dictionary of the frame making [frameStart, frameStart +
    // frameSize) of an entry of newSize bytes from one of previousSize: MaximumDictionarySize
    // bytes (or all of them, when fewer) centred on the frame's place scaled to the previous
    // size. Positions in the previous bytes.
    static ByteRange frameDictionary(qint64 previousSize, qint64 newSize, qint64 frameStart, qint64 frameSize);

    // Puts the releases in the order the format requires.
    void sortReleases();

    bool operator==(const DeltaIndex &other) const;
};
