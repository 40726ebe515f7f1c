#include "testfiles.h"

#include "delta/deltaindex.h"
#include "delta/entrypatcher.h"
#include "publish/deltawriter.h"

#include <QMap>
#include <QRandomGenerator>
#include <QtTest>

#include <mutex>

// The making of an entry's pieces from its previous bytes and a delta, apart from any package:
// every wanted piece that comes out as the chunk index names it is written, and any other is
// reported, whatever the threads, the frames and the dictionaries.
namespace {

constexpr qint64 PieceSize = 96 * 1024;

enum class Fault { None, OtherPrevious, FramesInsidePieces, DamagedFrame, OtherLevel };

// Lines of records, which deflate shrinks, at every level differently.
QByteArray records(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes;
    bytes.reserve(size + 64);
    while (bytes.size() < size)
        bytes += "unit=" + QByteArray::number(generator.bounded(100000)) + " x=" + QByteArray::number(generator.bounded(4096))
                + " hp=" + QByteArray::number(generator.bounded(999)) + '\n';
    bytes.truncate(size);
    return bytes;
}

// The next release of previous: a few insertions, deletions and overwrites, spread out.
QByteArray edited(QByteArray bytes, quint32 seed)
{
    for (int i = 0; i < 12; ++i) {
        const int at = int((quint64(bytes.size()) * quint64(i + 1) / 13 + seed * 977) % quint64(bytes.size() - 5000));
        switch (i % 3) {
        case 0: bytes.replace(at, 700, randomBytes(700, seed + quint32(i))); break;
        case 1: bytes.insert(at, randomBytes(1500, seed + quint32(i))); break;
        default: bytes.remove(at, 900); break;
        }
    }
    return bytes;
}

// The pieces of next as the chunk index would name them, at a made-up place in a package.
QVector<IndexedChunk> piecesOf(const QByteArray &next, quint16 method, const DeflateParameters &deflate)
{
    QVector<IndexedChunk> pieces;
    PieceDeflater deflater(deflate);
    qint64 at = 1000;
    for (qint64 start = 0; start < next.size(); start += PieceSize) {
        const qint64 length = qMin(PieceSize, qint64(next.size()) - start);
        QByteArray piece = next.mid(int(start), int(length));
        if (method == IndexedEntry::Deflated && !deflater.deflatePiece(next.constData() + start, length,
                                                                      start + length == next.size(), &piece))
            return {};
        IndexedChunk chunk;
        chunk.offset = at;
        chunk.length = piece.size();
        chunk.uncompressedLength = length;
        chunk.hash = ChunkIndex::hash(piece);
        pieces.append(chunk);
        at += piece.size();
    }
    return pieces;
}

// Frames of whole pieces of about frameSize bytes; or, when inside, of frameSize exactly.
QVector<qint64> frames(qint64 total, qint64 frameSize, bool inside)
{
    const qint64 step = inside ? frameSize : qMax<qint64>(1, frameSize / PieceSize) * PieceSize;
    QVector<qint64> sizes;
    for (qint64 at = 0; at < total; at += step)
        sizes.append(qMin(step, total - at));
    return sizes;
}

// What zlib 1.2.13 makes of the input of piecesDeflateAsThePublishingMachineDeflates().
constexpr const char *DeflatedHash = "1af097733cddde3214da6aa0f774b8078c50deff580c861c836ca414adbde9e7";

} // namespace

Q_DECLARE_METATYPE(Fault)

class tst_EntryPatcher : public QObject
{
    Q_OBJECT

private slots:
    void makesWantedPieces_data();
    void makesWantedPieces();
    void dictionaryFollowsTheFrame_data();
    void dictionaryFollowsTheFrame();
    void piecesDeflateAsThePublishingMachineDeflates();
    void deltaDoesNotDependOnWhereTheBytesLie();
};

void tst_EntryPatcher::makesWantedPieces_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<quint16>("method");
    QTest::addColumn<qint64>("frameSize");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("everyNth"); // the wanted pieces
    QTest::addColumn<Fault>("fault");

    const quint16 stored = IndexedEntry::Stored;
    const quint16 deflated = IndexedEntry::Deflated;
    const int mib = 1024 * 1024;
    QTest::newRow("stored, one frame") << 3 * mib << stored << qint64(16 * mib) << 1 << 1 << Fault::None;
    QTest::newRow("deflated, frames on four threads") << 6 * mib << deflated << qint64(mib) << 4 << 1 << Fault::None;
    QTest::newRow("every third piece wanted") << 6 * mib << deflated << qint64(mib) << 3 << 3 << Fault::None;
    QTest::newRow("a one-piece entry") << 70000 << deflated << qint64(mib) << 2 << 1 << Fault::None;
    QTest::newRow("a delta from other bytes") << 3 * mib << deflated << qint64(mib) << 2 << 1 << Fault::OtherPrevious;
    QTest::newRow("frames ending inside pieces") << 3 * mib << stored << qint64(mib) << 2 << 1 << Fault::FramesInsidePieces;
    QTest::newRow("a damaged frame") << 3 * mib << deflated << qint64(mib) << 1 << 1 << Fault::DamagedFrame;
    QTest::newRow("another zlib level") << 3 * mib << deflated << qint64(mib) << 4 << 1 << Fault::OtherLevel;
}

void tst_EntryPatcher::makesWantedPieces()
{
    QFETCH(int, size);
    QFETCH(quint16, method);
    QFETCH(qint64, frameSize);
    QFETCH(int, threads);
    QFETCH(int, everyNth);
    QFETCH(Fault, fault);

    const QByteArray previous = method == IndexedEntry::Stored ? randomBytes(size, 1) : records(size, 1);
    const QByteArray next = edited(previous, 2);
    const QByteArray base = fault == Fault::OtherPrevious ? edited(previous, 3) : previous;
    const std::optional<QByteArray> delta = DeltaWriter::encode(
            reinterpret_cast<const uchar *>(base.constData()), base.size(), reinterpret_cast<const uchar *>(next.constData()),
            next.size(), frames(next.size(), frameSize, fault == Fault::FramesInsidePieces), 3, 2);
    QVERIFY(delta && !delta->isEmpty());
    QByteArray deltaBytes = *delta;
    if (fault == Fault::DamagedFrame)
        deltaBytes[deltaBytes.size() / 2] = char(deltaBytes[deltaBytes.size() / 2] ^ 0x55);

    EntryPatcher::Job job;
    job.previous = reinterpret_cast<const uchar *>(previous.constData());
    job.previousSize = previous.size();
    job.delta = reinterpret_cast<const uchar *>(deltaBytes.constData());
    job.deltaSize = deltaBytes.size();
    job.method = method;
    job.pieces = piecesOf(next, method, DeflateParameters());
    QVERIFY(!job.pieces.isEmpty());
    if (fault == Fault::OtherLevel)
        job.deflate.level = 9;
    for (int piece = 0; piece < job.pieces.size(); piece += everyNth)
        job.wanted.append(piece);

    std::mutex lock;
    QMap<qint64, QByteArray> written;
    const EntryPatcher::Result result = EntryPatcher::apply(job, [&](qint64 offset, const QByteArray &bytes) {
        const std::lock_guard<std::mutex> guard(lock);
        written.insert(offset, QByteArray(bytes.constData(), bytes.size())); // valid during the call only
        return true;
    }, threads);

    QCOMPARE(result.written.size() + result.failed.size(), job.wanted.size());
    QCOMPARE(written.size(), result.written.size());
    for (int piece : result.written) {
        const IndexedChunk &expected = job.pieces[piece];
        QCOMPARE(written.value(expected.offset).size(), int(expected.length));
        QVERIFY(ChunkIndex::hash(written.value(expected.offset)) == expected.hash);
    }
    if (fault == Fault::None) {
        QCOMPARE(result.written, job.wanted);
        QVERIFY2(result.firstFailure.isEmpty(), qPrintable(result.firstFailure));
    } else {
        QVERIFY2(!result.failed.isEmpty(), "a delta that does not make the entry makes no piece of it");
        QVERIFY(!result.firstFailure.isEmpty());
    }
    if (fault == Fault::OtherLevel || fault == Fault::FramesInsidePieces)
        QVERIFY(result.written.isEmpty());
}

void tst_EntryPatcher::dictionaryFollowsTheFrame_data()
{
    QTest::addColumn<bool>("startInstead");
    QTest::newRow("the stretch the frame names") << false;
    QTest::newRow("the start of the previous entry instead") << true;
}

// Beyond MaximumDictionarySize, each frame's dictionary is the stretch of the previous bytes
// around the frame's place, for the tool and the updater alike: a delta made with another
// dictionary makes nothing.
void tst_EntryPatcher::dictionaryFollowsTheFrame()
{
    QFETCH(bool, startInstead);
    const qint64 size = DeltaIndex::MaximumDictionarySize + 6 * 1024 * 1024;
    const QByteArray previous = randomBytes(int(size), 4);
    const QByteArray next = edited(previous, 5);
    const QVector<qint64> sizes = frames(next.size(), DeltaIndex::MaximumFrameContentSize, false);
    QVERIFY(sizes.size() >= 5);

    QByteArray delta;
    if (startInstead) {
        // Frame by frame, each with the first MaximumDictionarySize previous bytes as its
        // dictionary.
        qint64 at = 0;
        for (qint64 frame : sizes) {
            const std::optional<QByteArray> one = DeltaWriter::encode(
                    reinterpret_cast<const uchar *>(previous.constData()), DeltaIndex::MaximumDictionarySize,
                    reinterpret_cast<const uchar *>(next.constData() + at), frame, { frame }, 1, 1);
            QVERIFY(one);
            delta += *one;
            at += frame;
        }
    } else {
        const std::optional<QByteArray> made = DeltaWriter::encode(
                reinterpret_cast<const uchar *>(previous.constData()), previous.size(),
                reinterpret_cast<const uchar *>(next.constData()), next.size(), sizes, 1, 4);
        QVERIFY(made);
        delta = *made;
    }
    if (!startInstead)
        QVERIFY2(delta.size() < next.size() / 50, qPrintable(QString::number(delta.size())));

    EntryPatcher::Job job;
    job.previous = reinterpret_cast<const uchar *>(previous.constData());
    job.previousSize = previous.size();
    job.delta = reinterpret_cast<const uchar *>(delta.constData());
    job.deltaSize = delta.size();
    job.pieces = piecesOf(next, IndexedEntry::Stored, DeflateParameters());
    for (int piece = 0; piece < job.pieces.size(); ++piece)
        job.wanted.append(piece);
    std::atomic_int written{ 0 };
    const EntryPatcher::Result result = EntryPatcher::apply(job, [&written](qint64, const QByteArray &) {
        ++written;
        return true;
    }, 4);
    if (startInstead) {
        QVERIFY(!result.failed.isEmpty());
    } else {
        QVERIFY2(result.failed.isEmpty(), qPrintable(result.firstFailure));
        QCOMPARE(written.load(), job.pieces.size());
    }
}

// The pieces of a fixed input, deflated with the tool's parameters, hash to what zlib 1.2.13 on
// Debian's build machine makes of them: an updater built for Windows (mingw's zlib) makes the
// same bytes as the tool that publishes on Linux, so its pieces made from deltas are taken. A
// zlib that deflates otherwise fails here first; its updaters would fetch those pieces instead.
void tst_EntryPatcher::piecesDeflateAsThePublishingMachineDeflates()
{
    const QByteArray input = records(1024 * 1024, 21) + randomBytes(200 * 1024, 22);
    PieceDeflater deflater;
    QByteArray all;
    QByteArray piece;
    for (int at = 0; at < input.size(); at += 300 * 1024) {
        const int length = qMin(300 * 1024, input.size() - at);
        QVERIFY(deflater.deflatePiece(input.constData() + at, length, at + length == input.size(), &piece));
        all += piece;
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(ChunkIndex::hash(all).data()), 32).toHex(), QByteArray(DeflatedHash));
}

// The previous and the new bytes one after the other in memory (as two mappings may happen to
// lie) make the same delta as apart: the same inputs always give the same bytes.
void tst_EntryPatcher::deltaDoesNotDependOnWhereTheBytesLie()
{
    const QByteArray previous = records(2 * 1024 * 1024, 31);
    const QByteArray next = edited(previous, 32);
    const QByteArray together = previous + next;
    const auto bytesOf = [](const QByteArray &bytes) { return reinterpret_cast<const uchar *>(bytes.constData()); };
    const std::optional<QByteArray> apart = DeltaWriter::encode(bytesOf(previous), previous.size(), bytesOf(next),
                                                                next.size(), { next.size() }, DeltaWriter::CompressionLevel, 1);
    const std::optional<QByteArray> adjacent = DeltaWriter::encode(bytesOf(together), previous.size(),
                                                                   bytesOf(together) + previous.size(), next.size(),
                                                                   { next.size() }, DeltaWriter::CompressionLevel, 1);
    QVERIFY(apart && adjacent && !apart->isEmpty());
    QCOMPARE(adjacent->toHex(), apart->toHex());
}

QTEST_GUILESS_MAIN(tst_EntryPatcher)
#include "tst_entrypatcher.moc"
