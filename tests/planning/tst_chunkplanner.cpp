#include "gamefolder.h"
#include "layoutof.h"
#include "testfiles.h"

#include "package/bytestore.h"
#include "planning/chunkplanner.h"
#include "planning/incrementalplanner.h"
#include "package/packagelayout.h"
#include "publish/publisher.h"

#include <QBuffer>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

// Plans made with the chunk index, applied to the previous package and the server's bytes,
// must give the new package byte for byte; chunks are copied only where the index agrees with
// the package's directory.
namespace {

struct Release
{
    QByteArray package;
    ChunkIndex index;
};

Release publish(const QString &folder, const QString &out)
{
    Publisher::Options options;
    options.folder = folder;
    options.outFolder = out;
    Publisher publisher(options);
    if (publisher.run() != Publisher::Status::Published)
        return {};
    return { readFile(out + "/Tolva.zip"), *ChunkIndex::readFile(out + "/Tolva.zip.index") };
}

// The end of the package and every candidate's local header, as the update fetches them first.
ByteStore fetchedFirst(const QByteArray &next, const PackageLayout &layout, const IncrementalPlanner &planner)
{
    ByteStore known;
    known.add(layout.tail().begin, next.mid(int(layout.tail().begin)));
    for (const ReuseCandidate &candidate : planner.candidates())
        known.add(candidate.headerRange.begin, next.mid(int(candidate.headerRange.begin), int(candidate.headerRange.length())));
    return known;
}

enum class Fault { None, IndexDisagrees, NoPreviousIndex };

} // namespace

Q_DECLARE_METATYPE(Fault)

class tst_ChunkPlanner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plansRebuildTheNewPackage_data();
    void plansRebuildTheNewPackage();

private:
    QTemporaryDir scratch;
    Release first;
    Release second;
};

void tst_ChunkPlanner::initTestCase()
{
    GameFolder::Shape shape;
    shape.assetSize = 4 * 1024 * 1024;
    shape.editsPerAsset = 3;
    shape.smallFiles = 10;
    const QString game = scratch.filePath("game");
    QVERIFY(GameFolder::writeFirstVersion(game, shape));
    first = publish(game, scratch.filePath("v1"));
    QVERIFY(GameFolder::makeNextVersion(game, shape));
    second = publish(game, scratch.filePath("v2"));
    QVERIFY(!first.package.isEmpty() && !second.package.isEmpty());
}

void tst_ChunkPlanner::plansRebuildTheNewPackage_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<double>("largestShare");
    QTest::newRow("stored chunks and deflated pieces") << Fault::None << 0.15;
    QTest::newRow("without the previous index: stored chunks only") << Fault::NoPreviousIndex << 0.6;
    QTest::newRow("an index that disagrees with the directory") << Fault::IndexDisagrees << 1.0;
}

void tst_ChunkPlanner::plansRebuildTheNewPackage()
{
    QFETCH(Fault, fault);
    QFETCH(double, largestShare);

    const PackageLayout previous = layoutOf(first.package);
    const PackageLayout next = layoutOf(second.package);
    IncrementalPlanner planner(previous, next);
    const ByteStore known = fetchedFirst(second.package, next, planner);
    IncrementalPlan plan = planner.plan(known, IncrementalPlanner::DefaultCoalesceGap);
    const qint64 perEntry = plan.fetch.totalLength();

    ChunkIndex index = second.index;
    if (fault == Fault::IndexDisagrees) {
        for (IndexedEntry &entry : index.entries)
            entry.crc32 ^= 1;
    }
    ChunkCatalog catalog;
    if (fault != Fault::NoPreviousIndex)
        catalog.addIndex(first.index);
    QBuffer previousFile;
    previousFile.setData(first.package);
    QVERIFY(previousFile.open(QIODevice::ReadOnly));
    const bool previousIndexed = fault != Fault::NoPreviousIndex;
    const QVector<int> cut = ChunkPlanner::storedEntriesToCut(plan, previous, next, index,
                                                              previousIndexed ? &first.index : nullptr);
    // The random asset, cut here unless the previous index names its chunks already; the
    // records are deflated.
    QCOMPARE(cut.size(), previousIndexed ? 0 : 1);
    for (int entry : cut) {
        const PackageEntry &stored = previous.entries()[entry];
        QVERIFY(catalog.addStoredData(previousFile, stored.directory.localHeaderOffset + stored.localHeader.size(),
                                      stored.directory.compressedSize));
    }
    const qint64 saved = ChunkPlanner::refine(plan, next, index, catalog, IncrementalPlanner::DefaultCoalesceGap);
    QCOMPARE(saved, perEntry - plan.fetch.totalLength());
    if (fault == Fault::IndexDisagrees)
        QCOMPARE(saved, qint64(0));
    else
        QVERIFY(saved > 0);

    // Copies in order, never overlapping each other or what is fetched; together with the fetched
    // and the known bytes they cover the package once.
    QByteArray rebuilt(second.package.size(), '\0');
    ByteRanges covered = plan.fetch;
    qint64 lastEnd = 0;
    for (const CopyOperation &copy : qAsConst(plan.copies)) {
        const ByteRange target{ copy.target, copy.target + copy.length };
        QVERIFY(copy.target >= lastEnd);
        QVERIFY(!plan.fetch.intersects(target));
        lastEnd = target.end;
        covered.add(target);
        rebuilt.replace(int(copy.target), int(copy.length), first.package.mid(int(copy.source), int(copy.length)));
    }
    for (const ByteRange &range : plan.fetch.ranges())
        rebuilt.replace(int(range.begin), int(range.length()), second.package.mid(int(range.begin), int(range.length())));
    for (auto piece = known.pieces().cbegin(); piece != known.pieces().cend(); ++piece)
        rebuilt.replace(int(piece.key()), piece.value().size(), piece.value());
    covered.add(known.ranges());
    QVERIFY(covered.contains({ 0, second.package.size() }));
    QVERIFY(rebuilt == second.package);

    const double share = double(plan.fetch.totalLength()) / second.package.size();
    QVERIFY2(share <= largestShare, qPrintable(QString::number(share)));
}

QTEST_GUILESS_MAIN(tst_ChunkPlanner)
#include "tst_chunkplanner.moc"
