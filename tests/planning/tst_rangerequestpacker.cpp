/*
 * Checks how wanted byte ranges of a package become HTTP range requests: which ranges one request
 * takes, that requests taken in turn fetch everything, and how the header text reads. The rows are
 * written as lists of half-open ranges, turned into a ByteRanges set for nextRequest(), whose
 * answer goes on to rangeHeader(). Each function ending in _data fills the table for the test of
 * the same name, which QtTest then runs once a row. The tests share no state, so each can run
 * alone.
 */
#include "planning/rangerequestpacker.h"

#include <QtTest>

using Mode = RangeRequestPacker::Mode;

// addColumn() and QFETCH() look a cell's type up in Qt's meta-type system, so columns of these
// types do not compile without the declarations.
Q_DECLARE_METATYPE(Mode)
Q_DECLARE_METATYPE(QVector<ByteRange>)

namespace {

ByteRanges rangesOf(const QVector<ByteRange> &list)
{
    ByteRanges set;
    for (const ByteRange &range : list)
        set.add(range);
    return set;
}

// count ranges of length, each gap bytes after the one before.
QVector<ByteRange> spaced(int count, qint64 length, qint64 gap)
{
    QVector<ByteRange> list;
    // spaced(3, 50, 100) gives 0-50, 150-200 and 300-350. length and gap are qint64, so the
    // products are too.
    for (int i = 0; i < count; ++i)
        list.append({ i * (length + gap), i * (length + gap) + length });
    return list;
}

} // namespace

class tst_RangeRequestPacker : public QObject
{
    Q_OBJECT

private slots:
    void nextRequest_data();
    void nextRequest();
    void requestsCoverEveryRange_data();
    void requestsCoverEveryRange();
    void rangeHeader_data();
    void rangeHeader();
    void longestHeaderFits_data();
    void longestHeaderFits();
};

void tst_RangeRequestPacker::nextRequest_data()
{
    QTest::addColumn<QVector<ByteRange>>("wanted");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<qint64>("bytesPerRequest");
    QTest::addColumn<QVector<ByteRange>>("request");

    const qint64 mib = 1024 * 1024;
    const qint64 several = RangeRequestPacker::mergeableGap(Mode::SeveralRanges);
    const qint64 single = RangeRequestPacker::mergeableGap(Mode::SingleRange);
    QVERIFY(several < single);

    // In a multipart answer a part more costs only its header: little is merged.
    QTest::newRow("several: a gap of a part header merged") << QVector<ByteRange>{ { 0, 100 }, { 200, 300 } }
                                                            << Mode::SeveralRanges << 4 * mib
                                                            << QVector<ByteRange>{ { 0, 300 } };
    // From 100 to 101 + several is a gap of several + 1 bytes, one more than may be merged.
    QTest::newRow("several: a gap just above the cost kept apart")
            << QVector<ByteRange>{ { 0, 100 }, { 101 + several, 200 + several } } << Mode::SeveralRanges << 4 * mib
            << QVector<ByteRange>{ { 0, 100 }, { 101 + several, 200 + several } };
    QTest::newRow("several: the gap of a small entry kept apart")
            << QVector<ByteRange>{ { 0, 80 }, { 8080, 8160 } } << Mode::SeveralRanges << 4 * mib
            << QVector<ByteRange>{ { 0, 80 }, { 8080, 8160 } };
    // Where each range needs a request of its own, a request and a round trip more cost more.
    QTest::newRow("single: the gap of a small entry merged") << QVector<ByteRange>{ { 0, 80 }, { 8080, 8160 } }
                                                             << Mode::SingleRange << 4 * mib
                                                             << QVector<ByteRange>{ { 0, 8160 } };
    // The gap is exactly single bytes, so the limit itself still merges; one byte more, in the row
    // below, does not.
    QTest::newRow("single: a gap at the cost merged") << QVector<ByteRange>{ { 0, 80 }, { 80 + single, 100 + single } }
                                                      << Mode::SingleRange << 4 * mib
                                                      << QVector<ByteRange>{ { 0, 100 + single } };
    QTest::newRow("single: a larger gap, one range a request")
            << QVector<ByteRange>{ { 0, 80 }, { 81 + single, 100 + single } } << Mode::SingleRange << 4 * mib
            << QVector<ByteRange>{ { 0, 80 } };
    // The cut is counted from the range's start, 10, not from a multiple of 4 MiB.
    QTest::newRow("single: a long range cut to the request size") << QVector<ByteRange>{ { 10, 10 * mib } }
                                                                  << Mode::SingleRange << 4 * mib
                                                                  << QVector<ByteRange>{ { 10, 10 + 4 * mib } };
    // 3 MiB of the first range leave 1 MiB, so the second is cut at 5 MiB and the third waits. The
    // gap between them is not fetched and does not count.
    QTest::newRow("several: bytes per request ends the request")
            << QVector<ByteRange>{ { 0, 3 * mib }, { 4 * mib, 6 * mib }, { 7 * mib, 8 * mib } } << Mode::SeveralRanges
            << 4 * mib << QVector<ByteRange>{ { 0, 3 * mib }, { 4 * mib, 5 * mib } };
    // 100 bytes are left of the 4 MiB and the gap is 200, so merging would fetch gap bytes and
    // nothing wanted.
    QTest::newRow("single: the request size not spent on a gap")
            << QVector<ByteRange>{ { 0, 4 * mib - 100 }, { 4 * mib + 100, 5 * mib } } << Mode::SingleRange << 4 * mib
            << QVector<ByteRange>{ { 0, 4 * mib - 100 } };
    // A Range header servers accept: far fewer ranges than a thousand.
    const QVector<ByteRange> many = spaced(1000, 50, 100000);
    // 6 is the length of "bytes="; 22 characters a range have room for two offsets of ten digits,
    // a hyphen and a comma. The offsets here have eight digits at most, yet the count stays at
    // fit.
    const int fit = (RangeRequestPacker::MaximumRangeHeaderLength - 6) / 22;
    QTest::newRow("several: as many ranges as the header holds") << many << Mode::SeveralRanges << 4 * mib
                                                                 << many.mid(0, fit);
}

void tst_RangeRequestPacker::nextRequest()
{
    QFETCH(QVector<ByteRange>, wanted);
    QFETCH(Mode, mode);
    QFETCH(qint64, bytesPerRequest);
    QFETCH(QVector<ByteRange>, request);

    const QVector<ByteRange> packed = RangeRequestPacker::nextRequest(rangesOf(wanted), mode, bytesPerRequest);
    QCOMPARE(packed, request);
    const QByteArray header = RangeRequestPacker::rangeHeader(packed);
    QVERIFY(header.size() <= RangeRequestPacker::MaximumRangeHeaderLength);
    QVERIFY(packed.size() <= RangeRequestPacker::MaximumRangesPerRequest);
}

void tst_RangeRequestPacker::requestsCoverEveryRange_data()
{
    QTest::addColumn<QVector<ByteRange>>("wanted");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<int>("requests");

    // 5,000 headers of 80 bytes, 200 KB apart: as many to a request as the header holds, or
    // one each.
    const QVector<ByteRange> headers = spaced(5000, 80, 200000);
    const int fit = (RangeRequestPacker::MaximumRangeHeaderLength - 6) / 22;
    // Rounded up, for the last request may be part full: with 99 ranges to a request, (5000 + 98)
    // / 99 = 51.
    QTest::newRow("several: headers") << headers << Mode::SeveralRanges << (5000 + fit - 1) / fit;
    QTest::newRow("single: headers") << headers << Mode::SingleRange << 5000;
    // 8 KB apart, the gaps are cheaper than requests of their own: 40 MB in requests of 4 MiB.
    const QVector<ByteRange> dense = spaced(5000, 80, 8000);
    // 5,000 steps of 8,080 bytes end at 40,392,000, which is 9.6 times 4 MiB: ten requests.
    QTest::newRow("single: dense headers") << dense << Mode::SingleRange << 10;
}

// Taking requests one after another until nothing is left covers every wanted byte once.
void tst_RangeRequestPacker::requestsCoverEveryRange()
{
    QFETCH(QVector<ByteRange>, wanted);
    QFETCH(Mode, mode);
    QFETCH(int, requests);

    ByteRanges left = rangesOf(wanted);
    ByteRanges covered;
    int count = 0;
    // The bound stops a packer that never finishes after one request more than expected, enough
    // for the count below to differ.
    while (!left.isEmpty() && count <= requests) {
        const QVector<ByteRange> request = RangeRequestPacker::nextRequest(left, mode, 4 * 1024 * 1024);
        QVERIFY(!request.isEmpty());
        for (const ByteRange &range : request) {
            // Asked before the range is added, or it would meet itself. Merged gaps are in covered
            // as well, so a gap byte fetched twice fails too.
            QVERIFY(!covered.intersects(range));
            covered.add(range);
            left.subtract(range);
        }
        ++count;
    }
    QCOMPARE(count, requests);
    // covered may hold more than was wanted, the merged gaps, so the sets are subtracted rather
    // than compared.
    ByteRanges missed = rangesOf(wanted);
    missed.subtract(covered);
    QVERIFY(missed.isEmpty());
}

void tst_RangeRequestPacker::rangeHeader_data()
{
    QTest::addColumn<QVector<ByteRange>>("ranges");
    QTest::addColumn<QByteArray>("header");

    // Half-open ranges in, the header's inclusive last bytes out.
    QTest::newRow("one byte") << QVector<ByteRange>{ { 0, 1 } } << QByteArray("bytes=0-0");
    QTest::newRow("one range") << QVector<ByteRange>{ { 100, 200 } } << QByteArray("bytes=100-199");
    QTest::newRow("several, in order, no spaces")
            << QVector<ByteRange>{ { 0, 30 }, { 4096, 4097 }, { 70000, 140000 } }
            << QByteArray("bytes=0-29,4096-4096,70000-139999");
    // 2^32 and 100 bytes on: offsets kept in 32 bits would come out as 0-99.
    QTest::newRow("beyond 4 GiB") << QVector<ByteRange>{ { 4294967296LL, 4294967396LL } }
                                  << QByteArray("bytes=4294967296-4294967395");
}

// The text servers read: RFC 9110's byte-range-set, every last byte inclusive.
void tst_RangeRequestPacker::rangeHeader()
{
    QFETCH(QVector<ByteRange>, ranges);
    QFETCH(QByteArray, header);

    QCOMPARE(RangeRequestPacker::rangeHeader(ranges), header);
}

void tst_RangeRequestPacker::longestHeaderFits_data()
{
    QTest::addColumn<qint64>("firstOffset");
    QTest::newRow("a package of 3 GB") << qint64(3000000000LL);
    // The eleventh range starts at 10,000,000,000, so one header mixes offsets of ten and eleven
    // digits.
    QTest::newRow("past 10 GB: offsets of 11 digits") << qint64(9999000000LL);
    QTest::newRow("a package of 1 TB") << qint64(999000000000LL);
}

// As many ranges as a request takes, headers of many small entries far into a large package,
// still make a header that servers accept; the ranges left go in the next request.
void tst_RangeRequestPacker::longestHeaderFits()
{
    QFETCH(qint64, firstOffset);
    QVector<ByteRange> far;
    // There must be more ranges than a request takes, since far.at(request.size()) below needs one
    // that was left.
    for (qint64 i = 0; i < 1000; ++i)
        far.append({ firstOffset + i * 100000, firstOffset + i * 100000 + 80 });
    const QVector<ByteRange> request = RangeRequestPacker::nextRequest(rangesOf(far), Mode::SeveralRanges,
                                                                       4 * 1024 * 1024);
    QVERIFY(request.size() > 100);
    QCOMPARE(request, far.mid(0, request.size()));
    const QByteArray header = RangeRequestPacker::rangeHeader(request);
    // The check after this one adds a comma and the next range's text, less its own "bytes=" of 6
    // characters. A request may also end at the fixed count, before the text is full.
    QVERIFY2(header.size() <= RangeRequestPacker::MaximumRangeHeaderLength, qPrintable(QString::number(header.size())));
    // Full: the next range would not have fitted.
    QVERIFY(header.size() + 1 + RangeRequestPacker::rangeHeader({ far.at(request.size()) }).size() - 6
                    > RangeRequestPacker::MaximumRangeHeaderLength
            || request.size() == (RangeRequestPacker::MaximumRangeHeaderLength - 6) / 22);
}

// The class stands in a .cpp file, so its moc output has to be included here for the meta-object
// to be compiled.
QTEST_GUILESS_MAIN(tst_RangeRequestPacker)
#include "tst_rangerequestpacker.moc"
