#include "deltaindexsamples.h"

namespace DeltaIndexSamples {

DeltaEntry entry(const QByteArray &name, quint16 method, qint64 headerOffset, qint64 deltaOffset, qint64 deltaLength)
{
    DeltaEntry e;
    e.name = name;
    e.method = method;
    e.crc32 = 0x0badcafe;
    e.localHeaderOffset = headerOffset;
    e.dataOffset = headerOffset + 30 + name.size();
    e.uncompressedSize = 300000;
    e.compressedSize = method == IndexedEntry::Stored ? e.uncompressedSize : 120000;
    e.dataHash = ChunkIndex::hash(name);
    e.deflate.level = 6;
    e.previousMethod = IndexedEntry::Deflated;
    e.previousCrc32 = 0x12345678;
    e.previousCompressedSize = 110000;
    e.previousUncompressedSize = 290000;
    e.deltaOffset = deltaOffset;
    e.deltaLength = deltaLength;
    e.deltaHash = ChunkIndex::hash(name + QByteArray::number(deltaOffset));
    return e;
}

DeltaIndex description()
{
    DeltaIndex index;
    index.packageSize = 2000000;
    index.directoryOffset = 1990000;
    index.packageHash.fill(0x5a);
    index.directoryHash = ChunkIndex::hash("directory");

    DeltaRelease older;
    older.previousSize = 1800000;
    older.previousDirectoryOffset = 1795000;
    older.previousDirectoryHash = ChunkIndex::hash("older directory");
    older.entries = { entry("TolvaServer1.exe", IndexedEntry::Deflated, 0, 0, 5000),
                      entry("data/\xe5\x85\xb3.pak", IndexedEntry::Stored, 500000, 5000, 700) };
    older.deltaFileSize = 5700;

    DeltaRelease oldest = older;
    oldest.previousSize = 1700000;
    oldest.previousDirectoryOffset = 1695000;
    oldest.previousDirectoryHash = ChunkIndex::hash("oldest directory");
    oldest.entries.removeLast();
    oldest.deltaFileSize = 5000;

    index.releases = { older, oldest };
    index.sortReleases();
    return index;
}

} // namespace DeltaIndexSamples
