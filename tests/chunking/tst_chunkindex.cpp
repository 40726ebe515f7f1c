#include "chunking/chunkindex.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

IndexedEntry makeEntry(const QByteArray &name, quint16 method, qint64 headerOffset, const QVector<qint64> &lengths)
{
    IndexedEntry entry;
    entry.name = name;
    entry.method = method;
    entry.crc32 = 0xcafe0001;
    entry.localHeaderOffset = headerOffset;
    entry.dataOffset = headerOffset + 30 + name.size();
    qint64 at = entry.dataOffset;
    for (qint64 length : lengths) {
        IndexedChunk chunk;
        chunk.offset = at;
        chunk.length = length;
        chunk.uncompressedLength = method == IndexedEntry::Stored ? length : 2 * length;
        chunk.hash = ChunkIndex::hash(name + QByteArray::number(at));
        entry.compressedSize += length;
        entry.uncompressedSize += chunk.uncompressedLength;
        entry.chunks.append(chunk);
        at += length;
    }
    return entry;
}

const QByteArray Tail = QByteArrayLiteral("PK\x01\x02 central directory and end records");

ChunkIndex sampleIndex()
{
    ChunkIndex index;
    index.entries = { makeEntry("assets/a.pak", IndexedEntry::Stored, 0, { 70000, 65536, 12 }),
                      makeEntry("assets/b.pak", IndexedEntry::Deflated, 200000, { 30000, 20000 }) };
    index.directoryOffset = 300000;
    index.packageSize = index.directoryOffset + Tail.size();
    index.packageHash.fill(0x5a);
    index.directoryHash = ChunkIndex::hash(Tail);
    return index;
}

// The sample's entries end to end, the second overlap bytes into the first, and the package's
// directory right after the second.
ChunkIndex entriesEndToEnd(qint64 overlap)
{
    ChunkIndex index = sampleIndex();
    const IndexedEntry &first = index.entries[0];
    const qint64 end = first.dataOffset + first.compressedSize;
    index.entries[1] = makeEntry("assets/b.pak", IndexedEntry::Deflated, end - overlap, { 30000, 20000 });
    index.directoryOffset = index.entries[1].dataOffset + index.entries[1].compressedSize;
    index.packageSize = index.directoryOffset + Tail.size();
    return index;
}

} // namespace

class tst_ChunkIndex : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void namesItsPackage();
    void acceptsEntriesEndToEnd();
    void refusesMalformedIndexes_data();
    void refusesMalformedIndexes();
    void refusesDamagedBytes_data();
    void refusesDamagedBytes();
    void refusesAFileTooLargeBeforeReading();
};

void tst_ChunkIndex::roundTrip()
{
    const ChunkIndex index = sampleIndex();
    const QByteArray bytes = index.serialize();
    QString error;
    const std::optional<ChunkIndex> parsed = ChunkIndex::parse(bytes, &error);
    QVERIFY2(parsed, qPrintable(error));
    QVERIFY(*parsed == index);
    QCOMPARE(parsed->chunkCount(), qint64(5));
    QVERIFY(parsed->entry("assets/b.pak"));
    QCOMPARE(parsed->entry("assets/b.pak")->chunks.last().length, qint64(20000));
    QVERIFY(!parsed->entry("assets/c.pak"));
}

void tst_ChunkIndex::namesItsPackage()
{
    const ChunkIndex index = sampleIndex();
    QVERIFY(index.describesPackage(index.packageSize, index.directoryOffset, Tail));
    QByteArray otherTail = Tail;
    otherTail[5] = 'X';
    QVERIFY(!index.describesPackage(index.packageSize, index.directoryOffset, otherTail));
    QVERIFY(!index.describesPackage(index.packageSize + 1, index.directoryOffset + 1, Tail));
    QVERIFY(!index.describesPackage(index.packageSize, index.directoryOffset, Tail.chopped(1)));
}

// Entries that touch, and the last one touching the directory, are a package's usual layout.
void tst_ChunkIndex::acceptsEntriesEndToEnd()
{
    const ChunkIndex index = entriesEndToEnd(0);
    QString error;
    const std::optional<ChunkIndex> parsed = ChunkIndex::parse(index.serialize(), &error);
    QVERIFY2(parsed, qPrintable(error));
    QVERIFY(*parsed == index);
}

// Indexes written with a valid checksum whose contents break a promise.
void tst_ChunkIndex::refusesMalformedIndexes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    ChunkIndex index = sampleIndex();
    index.entries[0].chunks[1].offset -= 1;
    QTest::newRow("overlapping chunks") << index.serialize() << "overlaps another";

    index = sampleIndex();
    index.entries[0].chunks[2].offset += 1;
    QTest::newRow("a gap between chunks") << index.serialize() << "leaves a gap";

    index = sampleIndex();
    index.entries[0].chunks[2].length += 1;
    index.entries[0].chunks[2].uncompressedLength += 1;
    QTest::newRow("a chunk beyond its entry") << index.serialize() << "reaches beyond the entry";

    index = sampleIndex();
    index.entries[0].compressedSize += 1;
    index.entries[0].uncompressedSize += 1;
    QTest::newRow("chunks short of the entry") << index.serialize() << "do not cover";

    index = sampleIndex();
    index.entries[1].localHeaderOffset = 100000;
    index.entries[1].dataOffset = 100000 + 42;
    for (IndexedChunk &chunk : index.entries[1].chunks)
        chunk.offset -= 100000;
    QTest::newRow("overlapping entries") << index.serialize() << "overlaps the one before";
    QTest::newRow("entries overlapping by one byte") << entriesEndToEnd(1).serialize() << "overlaps the one before";
    index = entriesEndToEnd(0);
    index.directoryOffset -= 1;
    index.packageSize -= 1;
    QTest::newRow("an entry one byte into the directory") << index.serialize() << "beyond the package's entries";

    index = sampleIndex();
    index.directoryOffset = 240000;
    QTest::newRow("an entry in the directory") << index.serialize() << "beyond the package's entries";

    index = sampleIndex();
    index.directoryOffset = index.packageSize + 1;
    QTest::newRow("a directory beyond the package") << index.serialize() << "outside the package";

    index = sampleIndex();
    index.entries[0].method = 12;
    QTest::newRow("an unknown method") << index.serialize() << "unknown method";

    index = sampleIndex();
    index.entries[0].chunks[0].uncompressedLength += 1;
    QTest::newRow("a stored chunk with two lengths") << index.serialize() << "impossible length";

    index = sampleIndex();
    index.entries[1].chunks.clear();
    index.entries[1].compressedSize = index.entries[1].uncompressedSize = 0;
    QTest::newRow("an entry without chunks") << index.serialize() << "no chunks";

    index = sampleIndex();
    index.entries[0].dataOffset = index.entries[0].localHeaderOffset + 10;
    QTest::newRow("data inside the local header") << index.serialize() << "inside its local header";
}

void tst_ChunkIndex::refusesMalformedIndexes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    QString error;
    QVERIFY(!ChunkIndex::parse(bytes, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// Bytes that are not an index of this version at all.
void tst_ChunkIndex::refusesDamagedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray good = sampleIndex().serialize();
    QTest::newRow("empty") << QByteArray() << "not a chunk index";
    QTest::newRow("another file") << QByteArray(200, 'x') << "not a chunk index";
    QByteArray flipped = good;
    flipped[200] = char(flipped[200] ^ 1);
    QTest::newRow("a flipped bit") << flipped << "damaged";
    QTest::newRow("cut short") << good.left(good.size() - 1) << "damaged";

    QByteArray newer = good.left(good.size() - 32);
    newer[8] = 2;
    newer += QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(newer).data()), 32);
    QTest::newRow("a later version") << newer << "format version 2";

    QByteArray trailing = good.left(good.size() - 32) + "xx";
    trailing += QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(trailing).data()), 32);
    QTest::newRow("bytes after the last entry") << trailing << "after its last entry";

    QByteArray manyEntries = good.left(good.size() - 32);
    manyEntries[12] = char(0xff);
    manyEntries[13] = char(0xff);
    manyEntries += QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(manyEntries).data()), 32);
    QTest::newRow("more entries than bytes") << manyEntries << "more entries than it holds";
}

void tst_ChunkIndex::refusesDamagedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    QString error;
    QVERIFY(!ChunkIndex::parse(bytes, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void tst_ChunkIndex::refusesAFileTooLargeBeforeReading()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("Tolva.zip.index"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(sampleIndex().serialize()) > 0);
    file.close();
    QString error;
    QVERIFY2(ChunkIndex::readFile(file.fileName(), &error), qPrintable(error));

    // A sparse file far larger than the bound: refused by its size, never read.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(ChunkIndex::MaximumFileSize * 64));
    file.close();
    QVERIFY(!ChunkIndex::readFile(file.fileName(), &error));
    QVERIFY2(error.contains("larger than"), qPrintable(error));

    QVERIFY(!ChunkIndex::parse(QByteArray(int(ChunkIndex::MaximumFileSize) + 1, 'T'), &error));
    QVERIFY2(error.contains("larger than"), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_ChunkIndex)
#include "tst_chunkindex.moc"
