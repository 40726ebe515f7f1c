/*
 * Checks three parsers of HTTP response fields: Content-Range, Retry-After and the validators that
 * may go into If-Range. They are called directly with byte strings, so no server or network is
 * involved. Qt Test runs each test function once per row of its _data partner, and QFETCH picks up
 * the columns by name and type. Times that a parser compares against are passed in as fixed
 * values, so the results don't depend on the clock.
 */
#include "download/httpfields.h"

#include <QtTest>

class tst_HttpFields : public QObject
{
    Q_OBJECT

private slots:
    void contentRange_data();
    void contentRange();
    void retryAfter_data();
    void retryAfter();
    void strongValidators_data();
    void strongValidators();
};

void tst_HttpFields::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    // -1 marks a value that is not known. A valid range may carry it as its total, while a refused
    // field has it in both numbers.
    QTest::addColumn<qint64>("total");

    QTest::newRow("range of a known size") << QByteArray("bytes 100-199/1000") << true << qint64(100) << qint64(1000);
    QTest::newRow("last byte") << QByteArray("bytes 999-999/1000") << true << qint64(999) << qint64(1000);
    // Positions above 32 bits have to survive the parsing, hence qint64 in the columns and in the
    // literals.
    QTest::newRow("beyond 4 GiB") << QByteArray("bytes 5000000000-5999999999/6000000000") << true
                                  << qint64(5000000000) << qint64(6000000000);
    QTest::newRow("unknown size") << QByteArray("bytes 0-99/*") << true << qint64(0) << qint64(-1);
    // The size 1000 is readable here, yet total is expected to be -1: a field without a range
    // yields none of its parts.
    QTest::newRow("unsatisfied, as with 416") << QByteArray("bytes */1000") << false << qint64(-1) << qint64(-1);
    QTest::newRow("end before start") << QByteArray("bytes 200-100/1000") << false << qint64(-1) << qint64(-1);
    // Positions count from 0 and the end is inclusive, so 999 is the last one a size of 1000
    // allows; 0-1000 would be 1001 bytes.
    QTest::newRow("end past the size") << QByteArray("bytes 0-1000/1000") << false << qint64(-1) << qint64(-1);
    QTest::newRow("other unit") << QByteArray("items 0-9/10") << false << qint64(-1) << qint64(-1);
    QTest::newRow("empty") << QByteArray() << false << qint64(-1) << qint64(-1);
}

void tst_HttpFields::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, first);
    QFETCH(qint64, total);

    const HttpFields::ContentRange range = HttpFields::parseContentRange(value);
    QCOMPARE(range.isValid(), valid);
    QCOMPARE(range.first, first);
    QCOMPARE(range.total, total);
}

void tst_HttpFields::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    // Zero means a retry may come at once, -1 that the field gives no usable delay; callers must
    // keep the two apart.
    QTest::addColumn<int>("seconds");

    QTest::newRow("seconds") << QByteArray("120") << 120;
    QTest::newRow("zero") << QByteArray("0") << 0;
    // Twenty digits overflow even a 64-bit integer; the result is capped, not taken for garbage.
    QTest::newRow("too many seconds for an int") << QByteArray("99999999999999999999") << INT_MAX;
    QTest::newRow("date ahead") << QByteArray("Tue, 02 Jun 2026 10:01:30 GMT") << 90;
    // An hour ago would be -3600 seconds; it is raised to 0 and so can't be mistaken for the -1 of
    // an unusable field.
    QTest::newRow("date passed") << QByteArray("Tue, 02 Jun 2026 09:00:00 GMT") << 0;
    QTest::newRow("negative") << QByteArray("-5") << -1;
    QTest::newRow("garbage") << QByteArray("soon") << -1;
    QTest::newRow("none") << QByteArray() << -1;
}

void tst_HttpFields::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(int, seconds);

    // The date rows are measured from this moment: 10:01:30 less 10:00:00 gives the 90 expected
    // there.
    const QDateTime now(QDate(2026, 6, 2), QTime(10, 0), Qt::UTC);
    QCOMPARE(HttpFields::parseRetryAfter(value, now), seconds);
}

void tst_HttpFields::strongValidators_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QByteArray>("ifRange"); // empty: no strong validator

    const QByteArray noon = "Sat, 02 Jan 2027 12:00:00 GMT";
    const QByteArray secondLater = "Sat, 02 Jan 2027 12:00:01 GMT";
    const QByteArray twoSecondsLater = "Sat, 02 Jan 2027 12:00:02 GMT";
    // The strong ETag is chosen although the date alone would not do, and it keeps its quotes, as
    // If-Range needs them.
    QTest::newRow("strong ETag") << QByteArray("\"5f-1a\"") << noon << noon << QByteArray("\"5f-1a\"");
    QTest::newRow("weak ETag, an older date") << QByteArray("W/\"5f-1a\"") << noon << twoSecondsLater << noon;
    // A file changed within the second of the answer may change again within it.
    QTest::newRow("weak ETag, the date of the answer") << QByteArray("W/\"5f-1a\"") << noon << noon << QByteArray();
    QTest::newRow("date of the answer, no ETag") << QByteArray() << noon << noon << QByteArray();
    QTest::newRow("a date after the answer's") << QByteArray() << secondLater << noon << QByteArray();
    // Dates count whole seconds: one apart may be a few milliseconds (Apache, which knows, calls
    // the same answer's ETag weak and does not match the date); two apart are more than one.
    QTest::newRow("the second before the answer's") << QByteArray() << noon << secondLater << QByteArray();
    QTest::newRow("weak ETag, the second before the answer's") << QByteArray("W/\"5f-1a\"") << noon << secondLater << QByteArray();
    QTest::newRow("two seconds before the answer") << QByteArray() << noon << twoSecondsLater << noon;
    // No Date: the time of receipt stands in (long after both dates here).
    QTest::newRow("no Date") << QByteArray() << noon << QByteArray() << noon;
    QTest::newRow("a date that is none") << QByteArray() << QByteArray("yesterday") << secondLater << QByteArray();
    QTest::newRow("nothing") << QByteArray() << QByteArray() << noon << QByteArray();
}

void tst_HttpFields::strongValidators()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, ifRange);

    // Twelve hours after noon, so the row without a Date finds its Last-Modified well over a
    // second old.
    const QDateTime received(QDate(2027, 1, 3), QTime(0, 0), Qt::UTC);
    const HttpFields::Validators validators = HttpFields::strongValidators(etag, lastModified, date, received);
    QCOMPARE(validators.ifRange(), ifRange);
    // isEmpty() must agree with ifRange(), so that either can tell whether there is a validator.
    QCOMPARE(validators.isEmpty(), ifRange.isEmpty());
}

QTEST_GUILESS_MAIN(tst_HttpFields)
#include "tst_httpfields.moc"
