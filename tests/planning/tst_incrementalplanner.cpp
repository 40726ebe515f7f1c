#include "package/bytestore.h"
#include "planning/incrementalplanner.h"
#include "package/packagelayout.h"
#include "layoutof.h"
#include "packagefixture.h"
#include "rawzipwriter.h"
#include "testfiles.h"

#include <QHash>
#include <QtTest>

namespace {

RawZipEntry entry(const QByteArray &name, int size, quint32 seed)
{
    return RawZipEntry::file(name, PackageFixture::randomBytes(size, seed));
}

QByteArray archiveOf(const QList<RawZipEntry> &entries)
{
    RawZipWriter writer;
    for (const RawZipEntry &e : entries)
        writer.add(e);
    return writer.archive();
}

// Where each entry of the archive lies, as its writer placed it: an oracle independent of
// the layout reader under test.
QHash<QByteArray, ByteRange> spansAsWritten(const QList<RawZipEntry> &entries)
{
    RawZipWriter writer;
    for (const RawZipEntry &e : entries)
        writer.add(e);
    QHash<QByteArray, ByteRange> spans;
    for (const RawZipSpan &span : writer.spans())
        spans.insert(span.name, { span.begin, span.end });
    return spans;
}

// Whether the plan's copies, its fetch and the bytes known before rebuild next exactly, and
// no copy lies where the plan fetches.
bool rebuildsExactly(const IncrementalPlan &plan, const ByteStore &known, const QByteArray &previous,
                     const QByteArray &next)
{
    QByteArray rebuilt(next.size(), '\0');
    ByteRanges written = known.ranges();
    for (auto piece = known.pieces().cbegin(); piece != known.pieces().cend(); ++piece)
        rebuilt.replace(int(piece.key()), piece.value().size(), piece.value());
    for (const CopyOperation &copy : plan.copies) {
        if (plan.fetch.intersects({ copy.target, copy.target + copy.length }))
            return false;
        rebuilt.replace(int(copy.target), int(copy.length), previous.mid(int(copy.source), int(copy.length)));
        written.add({ copy.target, copy.target + copy.length });
    }
    for (const ByteRange &range : plan.fetch.ranges()) {
        rebuilt.replace(int(range.begin), int(range.length()), next.mid(int(range.begin), int(range.length())));
        written.add(range);
    }
    return written == ByteRanges{ { 0, next.size() } } && rebuilt == next;
}

} // namespace

Q_DECLARE_METATYPE(RawZipEntry)

class tst_IncrementalPlanner : public QObject
{
    Q_OBJECT

private slots:
    void plans_data();
    void plans();
    void byteRangesArithmetic();
};

// Rows: the previous and next entries; which new entries are fetched; whether the new local
// headers are to be taken from another archive that has the same directory (to make headers
// differ where the directory does not).
void tst_IncrementalPlanner::plans_data()
{
    QTest::addColumn<QByteArray>("previous");
    QTest::addColumn<QList<RawZipEntry>>("nextEntries");
    QTest::addColumn<QList<QByteArray>>("fetched");
    QTest::addColumn<QList<QByteArray>>("joined"); // reusable, but fetched with their neighbours

    const RawZipEntry a = entry("a.bin", 40000, 1);
    const RawZipEntry b = entry("b.bin", 30000, 2);
    const RawZipEntry c = entry("c.bin", 50000, 3);
    const RawZipEntry tiny = entry("tiny.bin", 1000, 4);
    const RawZipEntry b2 = entry("b.bin", 30000, 22);
    const RawZipEntry c2 = entry("c.bin", 50000, 33);

    QTest::newRow("same") << archiveOf({ a, b, c }) << QList<RawZipEntry>({ a, b, c }) << QList<QByteArray>{}
                          << QList<QByteArray>{};
    QTest::newRow("middle changed") << archiveOf({ a, b, c }) << QList<RawZipEntry>({ a, b2, c })
                                    << QList<QByteArray>{ "b.bin" } << QList<QByteArray>{};
    QTest::newRow("reordered") << archiveOf({ a, b, c }) << QList<RawZipEntry>({ c, a, b }) << QList<QByteArray>{}
                               << QList<QByteArray>{};
    QTest::newRow("small entry between two changes")
            << archiveOf({ a, b, tiny, c }) << QList<RawZipEntry>({ a, b2, tiny, c2 })
            << QList<QByteArray>{ "b.bin", "c.bin" } << QList<QByteArray>{ "tiny.bin" };
    RawZipEntry renamed = b;
    renamed.name = "b-renamed.bin";
    QTest::newRow("renamed") << archiveOf({ a, b, c }) << QList<RawZipEntry>({ a, renamed, c })
                             << QList<QByteArray>{ "b-renamed.bin" } << QList<QByteArray>{};
    RawZipEntry retimed = b;
    retimed.modified = b.modified.addSecs(3600);
    QTest::newRow("only the time changed") << archiveOf({ a, b, c }) << QList<RawZipEntry>({ a, retimed, c })
                                           << QList<QByteArray>{ "b.bin" } << QList<QByteArray>{};
    QTest::newRow("name twice in the previous package")
            << archiveOf({ a, b, b }) << QList<RawZipEntry>({ a, b, c }) << QList<QByteArray>{ "b.bin", "c.bin" }
            << QList<QByteArray>{};
}

void tst_IncrementalPlanner::plans()
{
    QFETCH(QByteArray, previous);
    QFETCH(QList<RawZipEntry>, nextEntries);
    QFETCH(QList<QByteArray>, fetched);
    QFETCH(QList<QByteArray>, joined);
    const QByteArray next = archiveOf(nextEntries);

    const PackageLayout old = layoutOf(previous);
    const PackageLayout fresh = layoutOf(next);
    IncrementalPlanner planner(old, fresh);

    // What the fetcher would know by now: the tail and the candidates' header ranges.
    ByteStore known;
    known.add(fresh.tail().begin, next.mid(int(fresh.tail().begin)));
    for (const ReuseCandidate &candidate : planner.candidates())
        known.add(candidate.headerRange.begin, next.mid(int(candidate.headerRange.begin), int(candidate.headerRange.length())));
    const IncrementalPlan plan = planner.plan(known, 8 * 1024);

    // The plan rebuilds the new archive exactly from the previous one and the server's bytes.
    QVERIFY(rebuildsExactly(plan, known, previous, next));
    QVERIFY(plan.predictedEntries.isEmpty());

    // With no header fetched, those that follow from their directory records are predicted:
    // the same entries are reused, and the same archive is rebuilt.
    ByteStore tailOnly;
    tailOnly.add(fresh.tail().begin, next.mid(int(fresh.tail().begin)));
    const IncrementalPlan predicted = planner.plan(tailOnly, 8 * 1024, IncrementalPlanner::Headers::PredictedWhereUnseen);
    QVERIFY(rebuildsExactly(predicted, tailOnly, previous, next));
    QCOMPARE(predicted.reusedEntries, plan.reusedEntries);
    QCOMPARE(predicted.predictedEntries, predicted.reusedEntries);
    QVERIFY(planner.plan(tailOnly, 8 * 1024).reusedEntries.isEmpty());

    // Exactly the changed entries' spans are fetched, with what lies close between them.
    const QHash<QByteArray, ByteRange> spans = spansAsWritten(nextEntries);
    QCOMPARE(spans.size(), fresh.entries().size());
    ByteRanges expected;
    for (const QByteArray &name : fetched + joined)
        expected.add(spans.value(name));
    expected.subtract(known.ranges());
    expected.coalesce(8 * 1024);
    QCOMPARE(plan.fetch, expected);
    QCOMPARE(plan.reusedEntries.size() + plan.fetchedEntries.size(), fresh.entries().size());
    QList<QByteArray> fetchedNames;
    for (int index : plan.fetchedEntries)
        fetchedNames.append(fresh.entries()[index].directory.name);
    std::sort(fetchedNames.begin(), fetchedNames.end());
    QList<QByteArray> expectedNames = fetched + joined;
    std::sort(expectedNames.begin(), expectedNames.end());
    QCOMPARE(fetchedNames, expectedNames);
}

void tst_IncrementalPlanner::byteRangesArithmetic()
{
    ByteRanges set{ { 10, 20 }, { 30, 40 }, { 20, 25 }, { 100, 200 } };
    QCOMPARE(set.ranges(), (QVector<ByteRange>{ { 10, 25 }, { 30, 40 }, { 100, 200 } }));
    QCOMPARE(set.totalLength(), 125);

    ByteRanges holes{ { 0, 12 }, { 15, 16 }, { 24, 35 }, { 150, 150 }, { 190, 300 } };
    set.subtract(holes);
    QCOMPARE(set.ranges(), (QVector<ByteRange>{ { 12, 15 }, { 16, 24 }, { 35, 40 }, { 100, 190 } }));
    QVERIFY(set.contains({ 100, 190 }));
    QVERIFY(!set.contains({ 14, 17 }));
    QVERIFY(set.intersects({ 39, 60 }));
    QVERIFY(!set.intersects({ 40, 100 }));

    set.coalesce(11);
    QCOMPARE(set.ranges(), (QVector<ByteRange>{ { 12, 40 }, { 100, 190 } }));
    set.add(ByteRanges{ { 40, 50 }, { 5, 6 }, { 60, 100 } });
    QCOMPARE(set.ranges(), (QVector<ByteRange>{ { 5, 6 }, { 12, 50 }, { 60, 190 } }));
}

QTEST_GUILESS_MAIN(tst_IncrementalPlanner)
#include "tst_incrementalplanner.moc"
