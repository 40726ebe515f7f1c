#include "download/resumerecord.h"

#include <QtTest>

// The resume record is read from the temporary folder, where other programs may write: its
// reader takes what the record writes, and refuses everything else.
class tst_ResumeRecord : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatItWrites_data();
    void readsWhatItWrites();
    void refusesAnythingElse_data();
    void refusesAnythingElse();
    void aBodyByPartsContinuesOnlyWhereItsPartsAre();
};

namespace {

ResumeRecord plain()
{
    ResumeRecord record;
    record.url = QStringLiteral("http://updates.example.com/Tolva.zip");
    record.etag = "\"6b387d62-d2f3a4b\"";
    record.lastModified = "Sat, 02 Jan 2027 04:30:26 GMT";
    record.total = 221198923;
    return record;
}

ResumeRecord byParts(const ByteRanges &present)
{
    ResumeRecord record = plain();
    record.byRanges = true;
    record.present = present;
    return record;
}

// A record as written, with one field's value replaced by raw JSON text.
QByteArray withField(const QByteArray &key, const QByteArray &rawValue)
{
    QByteArray json = byParts({ { 0, 100 }, { 200, 300 } }).toJson();
    const int at = json.indexOf('"' + key + "\":");
    if (at < 0)
        return json.left(json.size() - 1) + ",\"" + key + "\":" + rawValue + '}';
    const int start = at + key.size() + 3;
    int end = start;
    int depth = 0;
    bool inString = false;
    for (; end < json.size(); ++end) {
        const char c = json.at(end);
        if (inString) {
            if (c == '\\')
                ++end;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[')
            ++depth;
        else if (c == ']')
            --depth;
        else if ((c == ',' || c == '}') && depth == 0)
            break;
    }
    return json.left(start) + rawValue + json.mid(end);
}

} // namespace

Q_DECLARE_METATYPE(ResumeRecord)

void tst_ResumeRecord::readsWhatItWrites_data()
{
    QTest::addColumn<ResumeRecord>("record");
    QTest::newRow("a body from its first byte") << plain();
    ResumeRecord unknown = plain();
    unknown.total = -1;
    unknown.etag.clear();
    QTest::newRow("of unknown size, no validator") << unknown;
    QTest::newRow("by parts") << byParts({ { 0, 106687064 }, { 120000000, 124194304 }, { 216859300, 221198923 } });
    QTest::newRow("by parts, none there yet") << byParts({});
    QTest::newRow("by parts, the last byte only") << byParts({ { 221198922, 221198923 } });
    ResumeRecord large = byParts({ { 0, 1 } });
    large.total = 9007199254740992; // 2^53: every byte position a double holds exactly
    QTest::newRow("the largest size") << large;
    ByteRanges many;
    for (int i = 0; i < ResumeRecord::MaximumRanges; ++i)
        many.add({ qint64(i) * 10, qint64(i) * 10 + 5 });
    QTest::newRow("as many parts as allowed") << byParts(many);
}

void tst_ResumeRecord::readsWhatItWrites()
{
    QFETCH(ResumeRecord, record);
    const QByteArray json = record.toJson();
    QVERIFY(json.size() <= ResumeRecord::MaximumSize);
    const std::optional<ResumeRecord> read = ResumeRecord::fromJson(json);
    QVERIFY(read);
    QCOMPARE(read->url, record.url);
    QCOMPARE(read->etag, record.etag);
    QCOMPARE(read->lastModified, record.lastModified);
    QCOMPARE(read->total, record.total);
    QCOMPARE(read->byRanges, record.byRanges);
    QCOMPARE(read->present, record.present);
}

void tst_ResumeRecord::refusesAnythingElse_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not JSON") << QByteArray("url=http://x/Tolva.zip");
    QTest::newRow("an array") << QByteArray("[1,2]");
    QTest::newRow("trailing bytes") << plain().toJson() + "x";
    QTest::newRow("a field it does not know") << withField("owner", "\"someone\"");
    QTest::newRow("a field twice") << byParts({ { 0, 100 } }).toJson().replace("\"total\"", "\"ranges\":[[0,5]],\"total\"");
    QTest::newRow("spelt otherwise") << plain().toJson().replace(",", ", ");
    QTest::newRow("a size spelt as a fraction") << withField("total", "221198923.0");
    QTest::newRow("no URL") << QByteArray(R"({"etag":"","lastModified":"","total":5})");
    QTest::newRow("an empty URL") << withField("url", "\"\"");
    QTest::newRow("a URL that is a number") << withField("url", "5");
    QTest::newRow("no ETag field") << QByteArray(R"({"url":"http://x/Tolva.zip","lastModified":"","total":5})");
    QTest::newRow("an ETag with a line break") << withField("etag", "\"\\\"a\\\"\\r\\nX-Evil: 1\"");
    QTest::newRow("an ETag with a character beyond ASCII") << withField("etag", "\"\\u00e9\"");
    QTest::newRow("a very long validator") << withField("lastModified", '"' + QByteArray(2000, 'a') + '"');
    QTest::newRow("a size that is a string") << withField("total", "\"300\"");
    QTest::newRow("a size that is no whole number") << withField("total", "300.5");
    QTest::newRow("a size below -1") << withField("total", "-2");
    QTest::newRow("a size beyond 2^53") << withField("total", "9007199254740994");
    QTest::newRow("parts that are no list") << withField("ranges", "{}");
    QTest::newRow("a part of three numbers") << withField("ranges", "[[0,1,2]]");
    QTest::newRow("a part that is empty") << withField("ranges", "[[5,5]]");
    QTest::newRow("a part that ends before it begins") << withField("ranges", "[[9,5]]");
    QTest::newRow("a part before the file") << withField("ranges", "[[-1,5]]");
    QTest::newRow("a part beyond the file") << withField("ranges", "[[0,221198924]]");
    QTest::newRow("parts out of order") << withField("ranges", "[[200,300],[0,100]]");
    QTest::newRow("parts that overlap") << withField("ranges", "[[0,100],[50,300]]");
    QTest::newRow("parts that touch") << withField("ranges", "[[0,100],[100,300]]");
    QTest::newRow("a part at half a byte") << withField("ranges", "[[0,100.5]]");
    QTest::newRow("parts of a file of unknown size") << withField("total", "-1");
    QByteArray tooMany = "[";
    for (int i = 0; i <= ResumeRecord::MaximumRanges; ++i)
        tooMany += (i ? "," : "") + QByteArray("[") + QByteArray::number(i * 10) + ',' + QByteArray::number(i * 10 + 5) + ']';
    QTest::newRow("more parts than allowed") << withField("ranges", tooMany + ']');
    QTest::newRow("larger than the bound")
            << withField("url", '"' + QByteArray(ResumeRecord::MaximumSize, 'u') + '"');
}

void tst_ResumeRecord::refusesAnythingElse()
{
    QFETCH(QByteArray, json);
    QVERIFY2(!ResumeRecord::fromJson(json), json.left(200).constData());
}

// A body by parts is continued from a file at least as long as its last part; its first gap
// is where the next attempt begins.
void tst_ResumeRecord::aBodyByPartsContinuesOnlyWhereItsPartsAre()
{
    const ResumeRecord record = byParts({ { 0, 100 }, { 500, 800 } });
    QVERIFY(record.canContinue(record.url, 800));
    QVERIFY(record.canContinue(record.url, record.total));
    QVERIFY(!record.canContinue(record.url, 799));
    QVERIFY(!record.canContinue(QStringLiteral("http://elsewhere.example.com/Tolva.zip"), 800));
    QVERIFY(!byParts({}).canContinue(record.url, 1000));
    ResumeRecord weakOnly = record;
    weakOnly.etag = "W/\"x\"";
    weakOnly.lastModified.clear();
    QVERIFY(!weakOnly.canContinue(record.url, 800));
}

QTEST_GUILESS_MAIN(tst_ResumeRecord)
#include "tst_resumerecord.moc"
