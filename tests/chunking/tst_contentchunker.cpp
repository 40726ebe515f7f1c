#include "chunking/contentchunker.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

QByteArray randomBytes(int size, quint64 seed)
{
    std::mt19937_64 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; i += 8) {
        const quint64 word = generator();
        std::memcpy(bytes.data() + i, &word, size_t(qMin(8, size - i)));
    }
    return bytes;
}

// The chunk lengths of all of data, cut as a stream is cut.
QVector<int> cutAll(const QByteArray &data)
{
    QVector<int> lengths;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    std::size_t at = 0;
    while (at < std::size_t(data.size())) {
        const std::size_t length = ContentChunker::cut(bytes + at, std::size_t(data.size()) - at);
        lengths.append(int(length));
        at += length;
    }
    return lengths;
}

QVector<QByteArray> chunkHashes(const QByteArray &data)
{
    QVector<QByteArray> hashes;
    int at = 0;
    for (int length : cutAll(data)) {
        hashes.append(QCryptographicHash::hash(data.mid(at, length), QCryptographicHash::Sha256));
        at += length;
    }
    return hashes;
}

// Hands out at most a few bytes per read, and fails after limit bytes, as a slow or broken
// device would.
class TrickleDevice : public QIODevice
{
public:
    TrickleDevice(const QByteArray &data, qint64 limit) : data(data), limit(limit) { open(ReadOnly); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        if (position >= limit)
            return -1;
        const qint64 n = std::min({ max, qint64(997), limit - position });
        std::memcpy(out, data.constData() + position, size_t(n));
        position += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data;
    qint64 limit;
    qint64 position = 0;
};

} // namespace

class tst_ContentChunker : public QObject
{
    Q_OBJECT

private slots:
    void sizesStayWithinBounds_data();
    void sizesStayWithinBounds();
    void fixedVector();
    void editsChangeOnlyNeighbouringChunks_data();
    void editsChangeOnlyNeighbouringChunks();
    void readerCutsLikeTheWholeBuffer();
    void readerReportsAShortDevice();
};

void tst_ContentChunker::sizesStayWithinBounds_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("random") << randomBytes(12 * 1024 * 1024, 1);
    QTest::newRow("zeros") << QByteArray(3 * 1024 * 1024 + 5, '\0');
    QByteArray text;
    while (text.size() < 4 * 1024 * 1024)
        text += "record " + QByteArray::number(text.size() % 7919) + " level=3 texture=stone_wall\n";
    QTest::newRow("repetitive text") << text;
    QTest::newRow("shorter than the minimum") << randomBytes(1000, 2);
    QTest::newRow("empty") << QByteArray();
}

void tst_ContentChunker::sizesStayWithinBounds()
{
    QFETCH(QByteArray, data);

    const QVector<int> lengths = cutAll(data);
    qint64 total = 0;
    for (int i = 0; i < lengths.size(); ++i) {
        QVERIFY2(lengths[i] <= int(ContentChunker::MaximumSize), qPrintable(QString::number(lengths[i])));
        if (i + 1 < lengths.size())
            QVERIFY2(lengths[i] >= int(ContentChunker::MinimumSize), qPrintable(QString::number(lengths[i])));
        total += lengths[i];
    }
    QCOMPARE(total, qint64(data.size()));
    if (QByteArray(QTest::currentDataTag()) == "random") {
        // Normalised chunking gathers the sizes a little above the average.
        const double average = double(total) / lengths.size();
        QVERIFY2(average > 48 * 1024 && average < 96 * 1024, qPrintable(QString::number(average)));
    }
}

// The boundaries of a fixed input. A change of the gear table, the masks or the sizes changes
// them, and with them every chunk of every published release: it must not pass unnoticed.
void tst_ContentChunker::fixedVector()
{
    const QVector<int> lengths = cutAll(randomBytes(1024 * 1024, 20261217));
    const QVector<int> expected = { 66747, 42104, 92595, 66819, 70099, 86721, 76087, 106086, 88995, 91508, 79580, 57693, 114621, 8921 };
    QCOMPARE(lengths, expected);
}

void tst_ContentChunker::editsChangeOnlyNeighbouringChunks_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("inserted");
    QTest::newRow("one byte inserted") << 3000000 << 0 << 1;
    QTest::newRow("10 KiB inserted") << 5123456 << 0 << 10240;
    QTest::newRow("100 bytes deleted") << 1000001 << 100 << 0;
    QTest::newRow("64 KiB deleted") << 6000000 << 65536 << 0;
    QTest::newRow("50 bytes overwritten") << 7000000 << 50 << 50;
    QTest::newRow("at the start") << 0 << 0 << 333;
    QTest::newRow("near the end") << 8 * 1024 * 1024 - 10 << 5 << 0;
}

void tst_ContentChunker::editsChangeOnlyNeighbouringChunks()
{
    QFETCH(int, position);
    QFETCH(int, removed);
    QFETCH(int, inserted);

    const QByteArray before = randomBytes(8 * 1024 * 1024, 7);
    const QByteArray after = before.left(position) + randomBytes(inserted, 8) + before.mid(position + removed);

    const QVector<QByteArray> old = chunkHashes(before);
    const QVector<QByteArray> now = chunkHashes(after);
    int changed = 0;
    for (const QByteArray &hash : now) {
        if (!old.contains(hash))
            ++changed;
    }
    int lost = 0;
    for (const QByteArray &hash : old) {
        if (!now.contains(hash))
            ++lost;
    }
    QVERIFY2(changed <= 2, qPrintable(QStringLiteral("%1 new chunks of %2").arg(changed).arg(now.size())));
    QVERIFY2(lost <= 3, qPrintable(QStringLiteral("%1 chunks lost of %2").arg(lost).arg(old.size())));
    QVERIFY(changed >= 1);
}

void tst_ContentChunker::readerCutsLikeTheWholeBuffer()
{
    const QByteArray data = randomBytes(3 * 1024 * 1024 + 123, 9);
    TrickleDevice device(data, data.size());
    ChunkReader reader(device, data.size());
    QVector<int> lengths;
    QByteArray joined;
    const char *chunk = nullptr;
    qint64 size = 0;
    while (reader.next(&chunk, &size)) {
        lengths.append(int(size));
        joined.append(chunk, int(size));
    }
    QVERIFY(!reader.failed());
    QCOMPARE(lengths, cutAll(data));
    QVERIFY(joined == data);
}

void tst_ContentChunker::readerReportsAShortDevice()
{
    const QByteArray data = randomBytes(2 * 1024 * 1024, 10);
    TrickleDevice device(data, 1024 * 1024);
    ChunkReader reader(device, data.size());
    const char *chunk = nullptr;
    qint64 size = 0;
    qint64 total = 0;
    while (reader.next(&chunk, &size))
        total += size;
    QVERIFY(reader.failed());
    QVERIFY(total < 1024 * 1024);
}

QTEST_GUILESS_MAIN(tst_ContentChunker)
#include "tst_contentchunker.moc"
