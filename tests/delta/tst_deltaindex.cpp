#include "fuzz/deltaindexsamples.h"

#include "delta/deltaindex.h"

#include <QTemporaryDir>
#include <QtTest>

// The description of the deltas beside a package: what it holds comes back as written, and
// anything that breaks one of its promises is refused with the reason.
class tst_DeltaIndex : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void namesItsPackageAndReleases();
    void refusesMalformedDescriptions_data();
    void refusesMalformedDescriptions();
    void refusesDamagedBytes_data();
    void refusesDamagedBytes();
    void refusesAFileTooLargeBeforeReading();
    void frameDictionary_data();
    void frameDictionary();
};

void tst_DeltaIndex::roundTrip()
{
    const DeltaIndex index = DeltaIndexSamples::description();
    QString error;
    const std::optional<DeltaIndex> parsed = DeltaIndex::parse(index.serialize(), &error);
    QVERIFY2(parsed, qPrintable(error));
    QVERIFY(*parsed == index);
    QCOMPARE(parsed->serialize(), index.serialize());
    QCOMPARE(parsed->releases.size(), 2);
    QCOMPARE(parsed->releases[0].entries[0].deflate, DeflateParameters());
}

void tst_DeltaIndex::namesItsPackageAndReleases()
{
    const DeltaIndex index = DeltaIndexSamples::description();
    const QByteArray tail("directory");
    QVERIFY(index.describesPackage(index.packageSize, index.directoryOffset, QByteArray(10000, 'd')) == false);
    DeltaIndex small = index;
    small.packageSize = small.directoryOffset + tail.size();
    QVERIFY(small.describesPackage(small.packageSize, small.directoryOffset, tail));
    QVERIFY(!small.describesPackage(small.packageSize, small.directoryOffset, "Directory"));

    const DeltaRelease &older = index.releases[0].previousSize == 1800000 ? index.releases[0] : index.releases[1];
    QCOMPARE(index.release(1800000, 1795000, ChunkIndex::hash("older directory")), &older);
    QVERIFY(!index.release(1800001, 1795000, ChunkIndex::hash("older directory")));
    QVERIFY(!index.release(1800000, 1795000, ChunkIndex::hash("newer directory")));
    const QString suffix = older.fileSuffix();
    QCOMPARE(suffix.size(), 6 + 32);
    QVERIFY(suffix.startsWith(".from-"));
    QCOMPARE(suffix.mid(6), QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(older.previousDirectoryHash.data()), 16).toHex()));
}

// Descriptions written with a valid checksum whose contents break a promise.
void tst_DeltaIndex::refusesMalformedDescriptions_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const auto changed = [](const std::function<void(DeltaIndex &)> &change) {
        DeltaIndex index = DeltaIndexSamples::description();
        change(index);
        return index.serialize();
    };
    const auto older = [](DeltaIndex &index) -> DeltaRelease & {
        return index.releases[0].entries.size() == 2 ? index.releases[0] : index.releases[1];
    };

    QTest::newRow("no releases") << changed([](DeltaIndex &i) { i.releases.clear(); }) << "names no releases";
    QTest::newRow("releases out of order") << changed([](DeltaIndex &i) { std::swap(i.releases[0], i.releases[1]); })
                                           << "out of order";
    QTest::newRow("a release named twice") << changed([](DeltaIndex &i) { i.releases[1] = i.releases[0]; }) << "named twice";
    QTest::newRow("a release without entries") << changed([&](DeltaIndex &i) { older(i).entries.clear(); older(i).deltaFileSize = 1; })
                                              << "no entries";
    QTest::newRow("overlapping deltas") << changed([&](DeltaIndex &i) { older(i).entries[1].deltaOffset -= 1; older(i).deltaFileSize -= 1; })
                                        << "overlaps another or leaves a gap";
    QTest::newRow("a gap between deltas") << changed([&](DeltaIndex &i) { older(i).entries[1].deltaOffset += 1; older(i).deltaFileSize += 1; })
                                          << "overlaps another or leaves a gap";
    QTest::newRow("deltas short of their file") << changed([&](DeltaIndex &i) { older(i).deltaFileSize += 1; }) << "do not cover";
    QTest::newRow("a delta beyond its file") << changed([&](DeltaIndex &i) { older(i).deltaFileSize -= 1; }) << "beyond its file";
    QTest::newRow("an empty delta") << changed([&](DeltaIndex &i) {
        older(i).entries[1].deltaLength = 0;
        older(i).deltaFileSize = 5000;
    }) << "impossible offset or size";
    QTest::newRow("entries out of order") << changed([&](DeltaIndex &i) {
        std::swap(older(i).entries[0], older(i).entries[1]);
        older(i).entries[0].deltaOffset = 0;
        older(i).entries[1].deltaOffset = 700;
    }) << "out of order";
    QTest::newRow("an entry in the directory") << changed([&](DeltaIndex &i) { older(i).entries[1].localHeaderOffset = 1800000; older(i).entries[1].dataOffset = 1800050; })
                                               << "beyond the package's entries";
    QTest::newRow("data inside the local header") << changed([&](DeltaIndex &i) { older(i).entries[0].dataOffset = 20; })
                                                  << "inside its local header";
    QTest::newRow("a stored entry with two sizes") << changed([&](DeltaIndex &i) { older(i).entries[1].compressedSize -= 1; })
                                                   << "two sizes";
    QTest::newRow("a previous stored entry with two sizes") << changed([&](DeltaIndex &i) { older(i).entries[0].previousMethod = 0; })
                                                            << "two sizes";
    QTest::newRow("an unknown method") << changed([&](DeltaIndex &i) { older(i).entries[0].method = 14; }) << "unknown method";
    QTest::newRow("a level zlib does not know") << changed([&](DeltaIndex &i) { older(i).entries[0].deflate.level = 10; })
                                                << "deflate parameters";
    QTest::newRow("a zlib header, not a raw stream") << changed([&](DeltaIndex &i) { older(i).entries[0].deflate.windowBits = 15; })
                                                     << "deflate parameters";
    QTest::newRow("an empty entry") << changed([&](DeltaIndex &i) { older(i).entries[1].uncompressedSize = older(i).entries[1].compressedSize = 0; })
                                    << "impossible offset or size";
    QTest::newRow("a directory beyond the package") << changed([](DeltaIndex &i) { i.directoryOffset = i.packageSize + 1; })
                                                    << "outside the package";
    QTest::newRow("a previous directory beyond its package") << changed([&](DeltaIndex &i) { older(i).previousDirectoryOffset = older(i).previousSize + 1; })
                                                             << "impossible size";

    // Stored entries name no deflate parameters: any byte there is refused.
    QByteArray bytes = DeltaIndexSamples::description().serialize();
    // The name ends the entry; before it the delta's hash and place, the previous entry, then
    // the four bytes of the parameters.
    const int parameters = bytes.indexOf("data/\xe5\x85\xb3.pak") - (32 + 8 + 8 + 8 + 8 + 4 + 2) - 4;
    QVERIFY(parameters > 0);
    QByteArray storedWithLevel = bytes.left(bytes.size() - 32);
    storedWithLevel[parameters] = 6;
    storedWithLevel += QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(storedWithLevel).data()), 32);
    QTest::newRow("a stored entry with a level") << storedWithLevel << "deflate parameters";
}

void tst_DeltaIndex::refusesMalformedDescriptions()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    QString error;
    QVERIFY(!DeltaIndex::parse(bytes, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void tst_DeltaIndex::refusesDamagedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray good = DeltaIndexSamples::description().serialize();
    const auto resealed = [](QByteArray body) {
        return body + QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(body).data()), 32);
    };
    QTest::newRow("empty") << QByteArray() << "not a delta description";
    QTest::newRow("a chunk index") << QByteArray("TOLVAIDX").append(200, '\0') << "not a delta description";
    QByteArray flipped = good;
    flipped[150] = char(flipped[150] ^ 1);
    QTest::newRow("a flipped bit") << flipped << "damaged";
    QTest::newRow("cut short") << good.left(good.size() - 1) << "damaged";
    QByteArray newer = good.left(good.size() - 32);
    newer[8] = 2;
    QTest::newRow("a later version") << resealed(newer) << "format version 2";
    QTest::newRow("bytes after the last release") << resealed(good.left(good.size() - 32) + "xx") << "after its last release";
    QByteArray many = good.left(good.size() - 32);
    many[12] = char(0xff);
    many[13] = char(0xff);
    QTest::newRow("more releases than bytes") << resealed(many) << "more than it holds";
    QTest::newRow("cut inside an entry") << resealed(good.left(good.size() - 32 - 20)) << "ends inside";
}

void tst_DeltaIndex::refusesDamagedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);

    QString error;
    QVERIFY(!DeltaIndex::parse(bytes, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void tst_DeltaIndex::refusesAFileTooLargeBeforeReading()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("Tolva.zip.deltas"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(DeltaIndexSamples::description().serialize()) > 0);
    file.close();
    QString error;
    QVERIFY2(DeltaIndex::readFile(file.fileName(), &error), qPrintable(error));

    // A sparse file far larger than the bound: refused by its size, never read.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.resize(DeltaIndex::MaximumFileSize * 64));
    file.close();
    QVERIFY(!DeltaIndex::readFile(file.fileName(), &error));
    QVERIFY2(error.contains("larger than"), qPrintable(error));
    QVERIFY(!DeltaIndex::parse(QByteArray(int(DeltaIndex::MaximumFileSize) + 1, 'T'), &error));
    QVERIFY2(error.contains("larger than"), qPrintable(error));
}

// The stretch of the previous bytes a frame's dictionary is: all of them up to the bound, else
// the bound's worth around the frame's place scaled to the previous size, inside them.
void tst_DeltaIndex::frameDictionary_data()
{
    QTest::addColumn<qint64>("previous");
    QTest::addColumn<qint64>("next");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("begin");
    QTest::addColumn<qint64>("end");

    const qint64 mib = 1024 * 1024;
    const qint64 bound = DeltaIndex::MaximumDictionarySize;
    QTest::newRow("a small entry: all of it") << 10 * mib << 12 * mib << 8 * mib << 4 * mib << qint64(0) << 10 * mib;
    QTest::newRow("just the bound: all of it") << bound << bound << 48 * mib << 16 * mib << qint64(0) << bound;
    QTest::newRow("the first frame of a large one") << 200 * mib << 200 * mib << qint64(0) << 16 * mib << qint64(0) << bound;
    QTest::newRow("a frame in the middle") << 200 * mib << 200 * mib << 100 * mib << 16 * mib << 76 * mib << 140 * mib;
    QTest::newRow("the last frame") << 200 * mib << 200 * mib << 192 * mib << 8 * mib << 200 * mib - bound << 200 * mib;
    QTest::newRow("an entry that grew to twice its size") << 100 * mib << 200 * mib << 100 * mib << 16 * mib
                                                          << 26 * mib << 26 * mib + bound;
    QTest::newRow("no previous bytes") << qint64(0) << 10 * mib << qint64(0) << 10 * mib << qint64(0) << qint64(0);
}

void tst_DeltaIndex::frameDictionary()
{
    QFETCH(qint64, previous);
    QFETCH(qint64, next);
    QFETCH(qint64, start);
    QFETCH(qint64, size);
    QFETCH(qint64, begin);
    QFETCH(qint64, end);
    const ByteRange dictionary = DeltaIndex::frameDictionary(previous, next, start, size);
    QCOMPARE(dictionary.begin, begin);
    QCOMPARE(dictionary.end, end);
}

QTEST_GUILESS_MAIN(tst_DeltaIndex)
#include "tst_deltaindex.moc"
