#include "download/incremental/assemblyhash.h"
#include "verify/packagehasher.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// The hash of a file written out of order, taken while it is written: the same as the hash of
// the finished file, whatever the order of the pieces.
class tst_AssemblyHash : public QObject
{
    Q_OBJECT

private slots:
    void hashOfTheWholeFile_data();
    void hashOfTheWholeFile();
    void cancelledWhileWaiting();
};

void tst_AssemblyHash::hashOfTheWholeFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<bool>("inOrder");
    QTest::addColumn<int>("untoldEvery"); // every so many pieces written by another writer, untold; 0: none

    QTest::newRow("empty") << 0 << 1 << true << 0;
    QTest::newRow("in order") << 3 << 1000 << true << 0;
    QTest::newRow("out of order, small pieces") << 300000 << 777 << false << 0;
    QTest::newRow("out of order, pieces larger than a read") << 5 << (1 << 20) + 3 << false << 0;
    // Once the file is complete the caller asks for the result: what nobody told of is read then.
    QTest::newRow("pieces nobody told of") << 300000 << 777 << false << 3;
    QTest::newRow("the first piece untold") << 4 << 1000 << true << 4;
}

void tst_AssemblyHash::hashOfTheWholeFile()
{
    QFETCH(int, size);
    QFETCH(int, pieceSize);
    QFETCH(bool, inOrder);
    QFETCH(int, untoldEvery);
    if (size < 100)
        size *= pieceSize; // a few pieces

    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator random(size);
    for (char &byte : content)
        byte = char(random.bounded(256));
    QVector<int> starts;
    for (int at = 0; at < size; at += pieceSize)
        starts.append(at);
    if (!inOrder)
        std::shuffle(starts.begin(), starts.end(), random);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("assembled"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    AssemblyHash hash(path, size);
    hash.start();
    for (int at : qAsConst(starts)) {
        const QByteArray piece = content.mid(at, pieceSize);
        QVERIFY(file.seek(at) && file.write(piece) == piece.size());
        if (untoldEvery == 0 || (at / pieceSize) % untoldEvery != 0)
            hash.written({ at, at + piece.size() });
    }
    file.close();
    PackageHasher expected;
    expected.addData(content);
    QCOMPARE(hash.result(), expected.result());
}

// A file that is never written to its end: the hash waits, and a cancel ends it with nothing.
void tst_AssemblyHash::cancelledWhileWaiting()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("assembled"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(1000, 'x')) == 1000);
    file.close();
    AssemblyHash hash(path, 2000);
    hash.start();
    hash.written({ 0, 1000 });
    hash.cancel();
    QVERIFY(hash.result().isEmpty());
}

QTEST_GUILESS_MAIN(tst_AssemblyHash)
#include "tst_assemblyhash.moc"
