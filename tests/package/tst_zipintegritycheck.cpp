#include "package/zipintegritycheck.h"
#include "layoutof.h"
#include "rawzipwriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>

namespace {

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Text that deflate shrinks, so that checking an entry means inflating it.
QByteArray text(int size, quint32 seed)
{
    QByteArray bytes;
    const QByteArray words = noise(64, seed).toHex();
    while (bytes.size() < size)
        bytes += words.mid(int(quint32(bytes.size()) * 7u % 100u), 17) + ' ';
    bytes.truncate(size);
    return bytes;
}

// A package as the assembly leaves it: written where the check reads it, with its layout.
struct AssembledPackage
{
    explicit AssembledPackage(const RawZipWriter &writer)
        : path(folder.filePath(QStringLiteral("Tolva.zip.part")))
        , layout(layoutOf(writer.archive()))
        , written(folder.isValid() && writer.writeTo(path))
    {
    }

    QTemporaryDir folder;
    const QString path;
    const PackageLayout layout;
    const bool written;
};

} // namespace

// The data check of an assembled package: every chosen entry read back to its CRC-32, by one
// thread or shared out among several, and the entry that fails named whoever reads it.
class tst_ZipIntegrityCheck : public QObject
{
    Q_OBJECT

private slots:
    void verifyData_data();
    void verifyData();
    void cancelled();
};

void tst_ZipIntegrityCheck::verifyData_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<QList<int>>("damaged"); // entries whose CRC-32 is wrong
    QTest::addColumn<QList<int>>("checked"); // empty: every entry

    for (const int threads : { 1, 4 }) {
        const QByteArray suffix = " by " + QByteArray::number(threads) + (threads == 1 ? " thread" : " threads");
        QTest::newRow("sound" + suffix) << threads << QList<int>() << QList<int>();
        QTest::newRow("one damaged among many" + suffix) << threads << QList<int>{ 7 } << QList<int>();
        QTest::newRow("the last damaged" + suffix) << threads << QList<int>{ 11 } << QList<int>();
        QTest::newRow("two damaged" + suffix) << threads << QList<int>{ 2, 9 } << QList<int>();
        QTest::newRow("a damaged entry not chosen" + suffix) << threads << QList<int>{ 5 } << QList<int>{ 0, 1, 6, 11 };
    }
    QTest::newRow("more threads than entries") << 8 << QList<int>{ 1 } << QList<int>{ 0, 1, 2 };
}

void tst_ZipIntegrityCheck::verifyData()
{
    QFETCH(int, threads);
    QFETCH(QList<int>, damaged);
    QFETCH(QList<int>, checked);

    RawZipWriter writer;
    QVector<int> entries;
    for (int i = 0; i < 12; ++i) {
        const QByteArray data = i % 2 ? noise(40000 + 997 * i, quint32(i)) : text(300000 + 1009 * i, quint32(i));
        RawZipEntry entry = RawZipEntry::file("data/file" + QByteArray::number(i) + ".bin", data,
                                              i % 2 ? RawZipEntry::Stored : RawZipEntry::Deflated);
        if (damaged.contains(i))
            entry.crc = RawZipWriter::crc32(data) ^ 0x10u;
        writer.add(entry);
        if (checked.isEmpty() || checked.contains(i))
            entries += i;
    }
    const AssembledPackage package(writer);
    QVERIFY(package.written);

    ZipIntegrityCheck check(package.layout);
    QVERIFY(check.verifyHeaders(package.path)); // the damage is in the data alone
    QStringList failing;
    for (int i : qAsConst(damaged)) {
        if (entries.contains(i))
            failing += QStringLiteral("data/file%1.bin").arg(i);
    }
    QCOMPARE(check.verifyData(package.path, entries, threads), failing.isEmpty());
    if (failing.isEmpty()) {
        QVERIFY(check.errorString().isEmpty());
        return;
    }
    // Whichever failed first is told, not the stop it caused in the others.
    const QString error = check.errorString();
    QVERIFY2(std::any_of(failing.cbegin(), failing.cend(), [&error](const QString &name) { return error.startsWith(name); }),
             qPrintable(error));
}

// A check whose owner no longer needs it stops, however many threads read.
void tst_ZipIntegrityCheck::cancelled()
{
    RawZipWriter writer;
    QVector<int> entries;
    for (int i = 0; i < 4; ++i) {
        writer.add(RawZipEntry::file("file" + QByteArray::number(i), text(2000000, quint32(i)), RawZipEntry::Deflated));
        entries += i;
    }
    const AssembledPackage package(writer);
    QVERIFY(package.written);

    for (const int threads : { 1, 4 }) {
        std::atomic_bool cancel{ true };
        ZipIntegrityCheck check(package.layout);
        check.setCancelFlag(&cancel);
        QVERIFY(!check.verifyData(package.path, entries, threads));
        QCOMPARE(check.errorString(), QStringLiteral("check cancelled"));
    }
}

QTEST_GUILESS_MAIN(tst_ZipIntegrityCheck)
#include "tst_zipintegritycheck.moc"
