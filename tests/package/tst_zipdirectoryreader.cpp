#include "package/packagelayout.h"
#include "package/zipdirectoryreader.h"
#include "packagefixture.h"
#include "rawzipwriter.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

namespace {

std::optional<PackageLayout> layoutOf(const QByteArray &archive, QString *error = nullptr)
{
    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly);
    QString why;
    std::optional<PackageLayout> layout = PackageLayout::readFile(buffer, &why);
    if (error)
        *error = why;
    return layout;
}

void put16(QByteArray &bytes, int at, quint16 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

void put32(QByteArray &bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

void put64(QByteArray &bytes, int at, quint64 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

const PackageFiles smallFiles = {
    { "readme.txt", "version 2\n", {} },
    { "bin/server.exe", PackageFixture::randomBytes(3000, 1), {} },
    { "data/map.txt", PackageFixture::text(20000, 2), {} },
    { "empty.txt", QByteArray(), {} },
};

} // namespace

class tst_ZipDirectoryReader : public QObject
{
    Q_OBJECT

private slots:
    void readsArchivesOfZip_data();
    void readsArchivesOfZip();
    void findsEndBehindComment();
    void localHeaderFollowsRecord_data();
    void localHeaderFollowsRecord();
    void rejectsDamagedStructures_data();
    void rejectsDamagedStructures();
    void survivesGarbage_data();
    void survivesGarbage();
};

void tst_ZipDirectoryReader::readsArchivesOfZip_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("zip64");
    QTest::addColumn<bool>("descriptors");

    QTest::newRow("plain") << PackageFixture::makePackage(smallFiles) << false << false;
    QTest::newRow("extra fields") << PackageFixture::makePackage(smallFiles, {}) << false << false;
    QTest::newRow("zip64 records") << PackageFixture::makePackage(smallFiles, { "-X", "-fz" }) << true << false;
    QTest::newRow("data descriptors") << PackageFixture::makePackage(smallFiles, { "-X" }, true) << false << true;
}

// Against what is known of the files: names, CRC-32, sizes; and the layout is seamless, as
// Info-ZIP writes it: each entry's extent ends where the next begins.
void tst_ZipDirectoryReader::readsArchivesOfZip()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, zip64);
    QFETCH(bool, descriptors);
    QVERIFY(!archive.isEmpty());

    QString error;
    const std::optional<PackageLayout> layout = layoutOf(archive, &error);
    QVERIFY2(layout, qPrintable(error));
    QCOMPARE(layout->end().isZip64(), zip64);
    QCOMPARE(layout->archiveSize(), qint64(archive.size()));
    QCOMPARE(layout->entries().size(), smallFiles.size());
    QCOMPARE(layout->tail().end, qint64(archive.size()));
    QCOMPARE(layout->entries().first().directory.localHeaderOffset, 0);

    for (int i = 0; i < smallFiles.size(); ++i) {
        const PackageEntry &entry = layout->entries()[i];
        QCOMPARE(QString::fromUtf8(entry.directory.name), smallFiles[i].name);
        QCOMPARE(entry.directory.crc32, RawZipWriter::crc32(smallFiles[i].content));
        QCOMPARE(entry.directory.uncompressedSize, qint64(smallFiles[i].content.size()));
        QCOMPARE(entry.directory.hasDataDescriptor(), descriptors);
        QCOMPARE(entry.localHeader.name, entry.directory.name);
        QCOMPARE(entry.localHeader.hasZip64Extra, zip64);
        QCOMPARE(entry.extentLength, entry.span().length());
        QCOMPARE(entry.directory.record.size(), ZipDirectoryReader::DirectoryRecordSize
                         + int(qFromLittleEndian<quint16>(entry.directory.record.constData() + 28))
                         + qFromLittleEndian<quint16>(entry.directory.record.constData() + 30)
                         + qFromLittleEndian<quint16>(entry.directory.record.constData() + 32));
        // The raw record is the archive's own bytes.
        QVERIFY(archive.indexOf(entry.directory.record) >= layout->end().directoryOffset);
    }
    QCOMPARE(layout->entries().last().spanEnd, layout->end().directoryOffset);
}

// Patches: byte offsets within the first entry's local header and their new values.
void tst_ZipDirectoryReader::localHeaderFollowsRecord_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("patchAt");  // within the first local header; -1: none
    QTest::addColumn<bool>("follows");

    const QByteArray plain = PackageFixture::makePackage(smallFiles);
    QTest::newRow("plain") << plain << -1 << true;
    QTest::newRow("data descriptors, sums left zero") << PackageFixture::makePackage(smallFiles, { "-X" }, true) << -1 << true;
    // Info-ZIP's local extended time field holds the access time; the directory's does not.
    QTest::newRow("access times in the local header") << PackageFixture::makePackage(smallFiles, {}) << -1 << false;
    QTest::newRow("other version needed") << plain << 4 << false;
    QTest::newRow("other flags") << plain << 7 << false;
    QTest::newRow("other time") << plain << 11 << false;
    QTest::newRow("other CRC-32") << plain << 15 << false;
    QTest::newRow("other size") << plain << 23 << false;
    QTest::newRow("other name of the same length") << plain << ZipDirectoryReader::LocalHeaderFixedSize + 2 << false;
}

// A header that does not follow from its record is never predicted from it.
void tst_ZipDirectoryReader::localHeaderFollowsRecord()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, patchAt);
    QFETCH(bool, follows);
    QVERIFY(!archive.isEmpty());
    if (patchAt >= 0)
        archive[patchAt] = char(archive[patchAt] ^ 0x21);

    const std::optional<PackageLayout> layout = layoutOf(archive);
    QVERIFY(layout);
    const PackageEntry &first = layout->entries().first();
    QCOMPARE(ZipDirectoryReader::localHeaderFollowsRecord(first.localHeader, first.directory), follows);
    // The others are as the archiver wrote them.
    const bool unpatched = patchAt >= 0 || follows;
    for (const PackageEntry &entry : layout->entries().mid(1))
        QCOMPARE(ZipDirectoryReader::localHeaderFollowsRecord(entry.localHeader, entry.directory), unpatched);
}

void tst_ZipDirectoryReader::findsEndBehindComment()
{
    // A comment that holds an end record signature of its own must not be mistaken for it.
    QByteArray archive = PackageFixture::makePackage(smallFiles);
    const QByteArray comment = "PK\x05\x06 fake end record inside the comment, padded" + QByteArray(30, '.');
    put16(archive, archive.size() - 2, quint16(comment.size()));
    archive += comment;

    const std::optional<PackageLayout> layout = layoutOf(archive);
    QVERIFY(layout);
    QCOMPARE(layout->end().endRecordOffset, qint64(archive.size() - comment.size() - 22));
    QCOMPARE(layout->entries().size(), smallFiles.size());
}

void tst_ZipDirectoryReader::rejectsDamagedStructures_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("error");

    RawZipWriter writer;
    writer.add(RawZipEntry::file("a.txt", "first"));
    writer.add(RawZipEntry::file("b.txt", "second entry"));
    const QByteArray good = writer.archive();
    const int end = good.size() - 22;
    const int directory = qFromLittleEndian<quint32>(good.constData() + end + 16);

    QByteArray bytes = good;
    put32(bytes, end + 16, quint32(good.size()));
    QTest::newRow("directory beyond the end") << bytes << "central directory lies outside the archive";
    bytes = good;
    put16(bytes, end + 10, 40);
    QTest::newRow("more entries than the directory holds") << bytes << "central directory too small for its entries";
    bytes = good;
    put16(bytes, end + 10, 1);
    QTest::newRow("fewer entries than the directory holds") << bytes << "central directory holds more than its entries";
    bytes = good;
    put16(bytes, directory + 28, 0xffff);
    QTest::newRow("name longer than the directory") << bytes << "central directory record 0 overruns the directory";
    bytes = good;
    put32(bytes, directory + 42, quint32(directory + 5));
    QTest::newRow("entry inside the directory") << bytes << "central directory record 0 points outside the archive";
    bytes = good;
    put32(bytes, directory + 42, 0xffffffffu);
    QTest::newRow("offset deferred to a missing Zip64 field") << bytes << "central directory record 0 lacks its Zip64 offset";
    bytes = good;
    put32(bytes, directory + 42 + 46 + 5, 0);
    QTest::newRow("two entries at one offset") << bytes << "entries overlap or have no room for their local headers";
    bytes = good;
    bytes[0] = 'X';
    QTest::newRow("no local header") << bytes << "entry a.txt has no local header";
    bytes = good;
    put16(bytes, end + 4, 1);
    QTest::newRow("several disks") << bytes << "archive spans several disks";
    QTest::newRow("no end record") << good.left(end) << "no end of central directory record";
    QTest::newRow("end record cut short") << good.left(good.size() - 1) << "no end of central directory record";

    // A Zip64 locator before the end record, pointing at a record that is not there.
    QByteArray locator(20, '\0');
    put32(locator, 0, 0x07064b50);
    put32(locator, 16, 1);
    put64(locator, 8, quint64(directory));
    bytes = good.left(end) + locator + good.mid(end);
    QTest::newRow("Zip64 locator, no record") << bytes << "no Zip64 end record where the locator points";
    put64(locator, 8, ~quint64(0));
    bytes = good.left(end) + locator + good.mid(end);
    QTest::newRow("Zip64 locator beyond the end") << bytes << "Zip64 locator points outside the archive";

    // A Zip64 record whose directory size and entry count are absurd.
    QByteArray record(56, '\0');
    put32(record, 0, 0x06064b50);
    put64(record, 4, 44);
    put64(record, 24, 2);
    put64(record, 32, quint64(1) << 62);
    put64(record, 40, quint64(end - directory));
    put64(record, 48, quint64(directory));
    put64(locator, 8, quint64(end));
    bytes = good.left(end) + record + locator + good.mid(end);
    QTest::newRow("Zip64 record, absurd entry count") << bytes << "central directory too small for its entries";
    put64(record, 32, 2);
    put64(record, 40, ~quint64(0));
    bytes = good.left(end) + record + locator + good.mid(end);
    QTest::newRow("Zip64 record, absurd directory size") << bytes << "central directory lies outside the archive";
}

void tst_ZipDirectoryReader::rejectsDamagedStructures()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, error);

    QString why;
    QVERIFY(!layoutOf(archive, &why));
    QCOMPARE(why, error);
}

void tst_ZipDirectoryReader::survivesGarbage_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("mutation");

    enum Mutation { CutEnd, CutStart, FlipEachByte, RandomBytes };
    const QByteArray plain = PackageFixture::makePackage(smallFiles.mid(0, 3));
    const QByteArray zip64 = PackageFixture::makePackage(smallFiles.mid(0, 3), { "-X", "-fz" });
    const QByteArray streamed = PackageFixture::makePackage(smallFiles.mid(0, 3), { "-X" }, true);
    QTest::newRow("every prefix") << plain << int(CutEnd);
    QTest::newRow("every prefix, zip64") << zip64 << int(CutEnd);
    QTest::newRow("every suffix") << plain << int(CutStart);
    QTest::newRow("each byte flipped") << plain << int(FlipEachByte);
    QTest::newRow("each byte flipped, zip64") << zip64 << int(FlipEachByte);
    QTest::newRow("each byte flipped, data descriptors") << streamed << int(FlipEachByte);
    QTest::newRow("random bytes with end signatures") << QByteArray() << int(RandomBytes);
}

// Reads the whole layout of damaged archives: a missing end is always noticed, and whatever
// layout is read stays inside the bytes it was read from.
void tst_ZipDirectoryReader::survivesGarbage()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, mutation);

    int accepted = 0;
    switch (mutation) {
    case 0:
        for (int size = 0; size < archive.size(); ++size)
            QVERIFY2(!layoutOf(archive.left(size)), qPrintable(QString::number(size)));
        break;
    case 1:
        for (int cut = 1; cut < archive.size(); ++cut)
            accepted += layoutOf(archive.mid(cut)) ? 1 : 0;
        QCOMPARE(accepted, 0);
        break;
    case 2:
        for (int at = 0; at < archive.size(); ++at) {
            QByteArray damaged = archive;
            damaged[at] = char(damaged[at] ^ 0xff);
            if (std::optional<PackageLayout> layout = layoutOf(damaged)) {
                ++accepted;
                for (const PackageEntry &entry : layout->entries())
                    QVERIFY(entry.span().end <= damaged.size());
            }
        }
        // Flips in data, timestamps, CRCs and attributes leave a readable layout.
        QVERIFY(accepted > 0);
        QVERIFY(accepted < archive.size());
        break;
    case 3: {
        QRandomGenerator generator(42);
        for (int round = 0; round < 2000; ++round) {
            QByteArray bytes = PackageFixture::randomBytes(int(generator.bounded(400)) + 22, quint32(round));
            // Plant signatures where a reader would look for them.
            const int end = bytes.size() - 22;
            put32(bytes, end, 0x06054b50);
            put16(bytes, end + 4, 0);
            put16(bytes, end + 6, 0);
            put16(bytes, end + 20, 0);
            if (end >= 20 && round % 2)
                put32(bytes, end - 20, 0x07064b50);
            for (int at = 0; at + 4 <= end; at += int(generator.bounded(60)) + 4)
                put32(bytes, at, round % 3 ? 0x02014b50 : 0x04034b50);
            const std::optional<PackageLayout> layout = layoutOf(bytes);
            if (!layout)
                continue;
            ++accepted;
            QVERIFY2(layout->end().directoryOffset <= bytes.size(), qPrintable(QString::number(round)));
            for (const PackageEntry &entry : layout->entries()) {
                QVERIFY2(entry.span().begin >= 0 && entry.span().end <= layout->end().directoryOffset,
                         qPrintable(QString::number(round)));
                QVERIFY2(entry.extentLength <= entry.span().length(), qPrintable(QString::number(round)));
            }
        }
        // Signatures among noise never make records that agree with each other: nothing of
        // it may pass for a package to update from.
        QCOMPARE(accepted, 0);
        break;
    }
    }
}

QTEST_GUILESS_MAIN(tst_ZipDirectoryReader)
#include "tst_zipdirectoryreader.moc"
