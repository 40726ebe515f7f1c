// Writes a few well-formed chunk indexes into the folder given, as seeds for the fuzzer.
#include "chunking/chunkindex.h"

#include <QFile>

namespace {

IndexedEntry entry(const char *name, quint16 method, qint64 headerOffset, const QVector<qint64> &lengths)
{
    IndexedEntry e;
    e.name = name;
    e.method = method;
    e.crc32 = 0x12345678;
    e.localHeaderOffset = headerOffset;
    e.dataOffset = headerOffset + 30 + e.name.size();
    qint64 at = e.dataOffset;
    for (qint64 length : lengths) {
        IndexedChunk chunk;
        chunk.offset = at;
        chunk.length = length;
        chunk.uncompressedLength = method == IndexedEntry::Stored ? length : length * 3;
        chunk.hash = ChunkIndex::hash(QByteArray::number(at));
        at += length;
        e.compressedSize += length;
        e.uncompressedSize += chunk.uncompressedLength;
        e.chunks.append(chunk);
    }
    return e;
}

void write(const QString &path, const ChunkIndex &index)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(index.serialize().chopped(32)); // the check appends a matching checksum
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    ChunkIndex index;
    index.packageSize = 1000000;
    index.directoryOffset = 999000;
    index.packageHash.fill(0x5a);
    index.directoryHash = ChunkIndex::hash("directory");
    write(folder + "/empty", index);
    index.entries.append(entry("data/one.pak", IndexedEntry::Stored, 0, { 70000, 90000, 1000 }));
    write(folder + "/stored", index);
    index.entries.append(entry("data/two.pak", IndexedEntry::Deflated, 200000, { 20000, 30000 }));
    index.entries.append(entry("levels/\xe5\x85\xb3.dat", IndexedEntry::Stored, 300000, { 65536 }));
    write(folder + "/mixed", index);
    return 0;
}
