// The hash taken on a thread of its own must be the hash of exactly the bytes added, in order,
// whatever the pace: pieces faster than the hashing (the queue full), a reset while it works.
#include "verify/backgroundhasher.h"
#include "verify/packagehasher.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Repeatable filler from a xorshift generator: the same size and seed give the same bytes. Setting
// the lowest bit of the seed keeps the state from starting at zero, where each shift and xor would
// yield zero again.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed | 1;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    return bytes;
}

// The expected value: the same bytes hashed on the calling thread in a single call.
QByteArray hashInOneGo(const QByteArray &bytes)
{
    PackageHasher hasher;
    hasher.addData(bytes);
    return hasher.result();
}

} // namespace

class tst_BackgroundHasher : public QObject
{
    Q_OBJECT

private slots:
    void hashOfEverythingAdded_data();
    void hashOfEverythingAdded();
    void resetDropsWhatCameBefore();
    void moreDataAfterAResult();
    void readsADevice();
};

void tst_BackgroundHasher::hashOfEverythingAdded_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<int>("pieces");

    // No piece is added, so the result must be the hash of empty input rather than a wait for
    // data.
    QTest::newRow("nothing") << 1000 << 0;
    QTest::newRow("one piece") << 100000 << 1;
    // 977 is odd, so most pieces end off any power-of-two block boundary; the row adds 2,931,000
    // bytes in all.
    QTest::newRow("many small pieces") << 977 << 3000;
    // Far more than may wait at once: adding must wait for the hashing, and lose nothing.
    const int queueFulls = int(3 * BackgroundHasher::MaximumPendingBytes / (1024 * 1024));
    QTest::newRow("three times what may wait") << 1024 * 1024 << queueFulls;
}

void tst_BackgroundHasher::hashOfEverythingAdded()
{
    QFETCH(int, pieceSize);
    QFETCH(int, pieces);

    BackgroundHasher background;
    PackageHasher direct;
    for (int i = 0; i < pieces; ++i) {
        // Each piece gets its own seed, which lets a swapped or lost piece show up in the hash.
        const QByteArray piece = noise(pieceSize, quint32(i + 1));
        background.addData(piece);
        direct.addData(piece);
    }
    QCOMPARE(background.bytesAdded(), qint64(pieceSize) * pieces);
    QCOMPARE(background.result().bytesHashed(), qint64(pieceSize) * pieces);
    // Asks for the result a second time: reading it must not alter it.
    QCOMPARE(background.result().result(), direct.result());
}

void tst_BackgroundHasher::resetDropsWhatCameBefore()
{
    // Queues 40 MiB and resets at once, so a leftover piece from before the reset would change the
    // hash checked below.
    BackgroundHasher background;
    for (int i = 0; i < 40; ++i)
        background.addData(noise(1024 * 1024, quint32(i + 7)));
    background.reset(); // most of it still waiting, a piece perhaps being hashed
    QCOMPARE(background.bytesAdded(), 0);
    background.addData("the body, from its first byte");
    QCOMPARE(background.result().result(), hashInOneGo("the body, from its first byte"));
}

void tst_BackgroundHasher::moreDataAfterAResult()
{
    BackgroundHasher background;
    background.addData("first half, ");
    // Taking a result must not close the hash, since the bytes added next continue the same
    // stream.
    QCOMPARE(background.result().result(), hashInOneGo("first half, "));
    background.addData("second half");
    QCOMPARE(background.result().result(), hashInOneGo("first half, second half"));
}

void tst_BackgroundHasher::readsADevice()
{
    const QByteArray contents = noise(3 * 1024 * 1024 + 12345, 99);
    QBuffer buffer;
    buffer.setData(contents);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // The device is read from its current position. The first 1000 bytes are added by hand, so a
    // rewind to the start would count them twice and give 3,159,073 bytes instead of 3,158,073.
    QVERIFY(buffer.seek(1000));

    BackgroundHasher background;
    background.addData(contents.left(1000));
    QVERIFY(background.addData(buffer));
    QCOMPARE(background.bytesAdded(), qint64(contents.size()));
    QCOMPARE(background.result().result(), hashInOneGo(contents));

    QFile notOpen(QStringLiteral("never-opened"));
    // The expected warning is declared before the call that causes it; the test also fails if the
    // warning does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not open")));
    QVERIFY(!background.addData(notOpen));
    // A refused device leaves the count where it was.
    QCOMPARE(background.bytesAdded(), qint64(contents.size()));
}

QTEST_GUILESS_MAIN(tst_BackgroundHasher)
#include "tst_backgroundhasher.moc"
