#include "download/incremental/rangeresponseparser.h"

#include <QtTest>

namespace {

struct Piece
{
    qint64 offset;
    QByteArray bytes;
};

// Joins consecutive pieces, so that results do not depend on how the body was cut up.
QList<Piece> joined(const QList<Piece> &pieces)
{
    QList<Piece> result;
    for (const Piece &piece : pieces) {
        if (!result.isEmpty() && result.last().offset + result.last().bytes.size() == piece.offset)
            result.last().bytes += piece.bytes;
        else
            result.append(piece);
    }
    return result;
}

QByteArray part(const QByteArray &boundary, qint64 first, const QByteArray &bytes, qint64 total,
               const QByteArray &eol = "\r\n", const QByteArray &padding = QByteArray())
{
    return eol + "--" + boundary + padding + eol + "Content-Type: application/zip" + eol + "Content-Range: bytes "
            + QByteArray::number(first) + '-' + QByteArray::number(first + bytes.size() - 1) + '/'
            + QByteArray::number(total) + eol + eol + bytes;
}

} // namespace

Q_DECLARE_METATYPE(QList<Piece>)
Q_DECLARE_METATYPE(QVector<ByteRange>)

class tst_RangeResponseParser : public QObject
{
    Q_OBJECT

private slots:
    void parsesBodies_data();
    void parsesBodies();
};

void tst_RangeResponseParser::parsesBodies_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QList<Piece>>("pieces");
    QTest::addColumn<QVector<ByteRange>>("asked"); // empty: every part welcome

    const QByteArray data = "0123456789abcdefghij";
    QTest::newRow("single range") << QByteArray("application/zip") << QByteArray("bytes 100-119/5000") << data
                                  << true << true << QList<Piece>{ { 100, data } } << QVector<ByteRange>();
    QTest::newRow("single range, cut short") << QByteArray("application/zip") << QByteArray("bytes 100-119/5000")
                                             << data.left(15) << true << false << QList<Piece>{ { 100, data.left(15) } } << QVector<ByteRange>();
    QTest::newRow("single range, too long") << QByteArray("application/zip") << QByteArray("bytes 100-109/5000")
                                            << data << false << false << QList<Piece>{ { 100, data.left(10) } } << QVector<ByteRange>();
    QTest::newRow("no Content-Range") << QByteArray("application/zip") << QByteArray() << data << false << false
                                      << QList<Piece>{} << QVector<ByteRange>();
    // Without the size of the whole file its end, and the directory, cannot be found.
    QTest::newRow("single range of an unknown total") << QByteArray("application/zip") << QByteArray("bytes 0-19/*")
                                                      << data << false << false << QList<Piece>{} << QVector<ByteRange>();

    const QByteArray type = "multipart/byteranges; boundary=00000000000000000042";
    const QByteArray boundary = "00000000000000000042";
    // Bodies that look like delimiters must pass as data: lengths decide, not searching.
    const QByteArray tricky = "\r\n--" + boundary + "--\r\n";
    const QByteArray two = part(boundary, 0, data.left(5), 5000) + part(boundary, 4000, tricky, 5000)
            + "\r\n--" + boundary + "--\r\n";
    QTest::newRow("two parts") << type << QByteArray() << two << true << true
                               << QList<Piece>{ { 0, data.left(5) }, { 4000, tricky } } << QVector<ByteRange>();
    QTest::newRow("quoted boundary, preamble, epilogue")
            << QByteArray("multipart/byteranges; boundary=\"" + boundary + "\"") << QByteArray()
            << "preamble to ignore" + two + "epilogue" << true << true
            << QList<Piece>{ { 0, data.left(5) }, { 4000, tricky } } << QVector<ByteRange>();
    QTest::newRow("cut before the closing delimiter") << type << QByteArray() << two.left(two.size() - 10)
                                                      << true << false
                                                      << QList<Piece>{ { 0, data.left(5) }, { 4000, tricky } } << QVector<ByteRange>();
    QByteArray wrongTotal = part(boundary, 0, data.left(5), 5000) + part(boundary, 10, data.left(5), 6000);
    QTest::newRow("parts of different totals") << type << QByteArray() << wrongTotal << false << false
                                               << QList<Piece>{ { 0, data.left(5) } } << QVector<ByteRange>();
    QByteArray noRange = "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n" + data;
    QTest::newRow("part without Content-Range") << type << QByteArray() << noRange << false << false << QList<Piece>{} << QVector<ByteRange>();
    QByteArray overrun = part(boundary, 0, data.left(5), 5000) + "XX\r\n--" + boundary + "--\r\n";
    QTest::newRow("part longer than its range") << type << QByteArray() << overrun << false << false
                                                << QList<Piece>{ { 0, data.left(5) } } << QVector<ByteRange>();
    QTest::newRow("no delimiter at all") << type << QByteArray() << QByteArray(70000, 'x') << false << false
                                         << QList<Piece>{} << QVector<ByteRange>();
    QTest::newRow("first delimiter line never ends") << type << QByteArray()
                                                     << "--" + boundary + QByteArray(70000, ' ') << false << false
                                                     << QList<Piece>{} << QVector<ByteRange>();
    QTest::newRow("closing delimiter first, no line break") << type << QByteArray() << "--" + boundary + "--"
                                                            << false << false << QList<Piece>{} << QVector<ByteRange>();
    QTest::newRow("no boundary parameter") << QByteArray("multipart/byteranges") << QByteArray() << two << false
                                           << false << QList<Piece>{} << QVector<ByteRange>();

    // The framing servers are seen to use.
    const QList<Piece> both{ { 0, data.left(5) }, { 4000, tricky } };
    QTest::newRow("bare LF lines") << type << QByteArray()
                                   << part(boundary, 0, data.left(5), 5000, "\n") + part(boundary, 4000, tricky, 5000, "\n")
                    + "\n--" + boundary + "--\n"
                                   << true << true << both << QVector<ByteRange>();
    QTest::newRow("padding after the delimiters")
            << QByteArray("multipart/byteranges ;  boundary = " + boundary) << QByteArray()
            << part(boundary, 0, data.left(5), 5000, "\r\n", " \t") + part(boundary, 4000, tricky, 5000, "\r\n", "  ")
                    + "\r\n--" + boundary + "--"
            << true << true << both << QVector<ByteRange>();
    QTest::newRow("no line break after the closing delimiter") << type << QByteArray() << two.left(two.size() - 2)
                                                               << true << true << both << QVector<ByteRange>();
    QTest::newRow("parts in another order") << type << QByteArray()
                                            << part(boundary, 4000, tricky, 5000) + part(boundary, 0, data.left(5), 5000)
                    + "\r\n--" + boundary + "--\r\n"
                                            << true << true << QList<Piece>{ { 4000, tricky }, { 0, data.left(5) } } << QVector<ByteRange>();
    QTest::newRow("delimiter followed by other text") << type << QByteArray()
                                                      << part(boundary, 0, data.left(5), 5000) + "\r\n--" + boundary
                    + "x\r\n"
                                                      << false << false << QList<Piece>{ { 0, data.left(5) } } << QVector<ByteRange>();

    // Strict in the bytes: a part the check refuses hands on nothing of its own.
    const QVector<ByteRange> asked{ { 0, 5 }, { 4000, 4000 + tricky.size() } };
    QTest::newRow("every part asked for") << type << QByteArray() << two << true << true << both << asked;
    QTest::newRow("a part outside what was asked")
            << type << QByteArray() << part(boundary, 0, data.left(5), 5000) + part(boundary, 4001, tricky, 5000)
            << false << false << QList<Piece>{ { 0, data.left(5) } } << asked;
    QTest::newRow("a single range outside what was asked") << QByteArray("application/zip")
                                                            << QByteArray("bytes 0-8589934591/8589934592")
                                                            << QByteArray(64, '\0') << false << false
                                                            << QList<Piece>{} << asked;
}

// Each body is fed whole, byte by byte and in pieces of 7 bytes: the same result every time.
void tst_RangeResponseParser::parsesBodies()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(bool, complete);
    QFETCH(QList<Piece>, pieces);
    QFETCH(QVector<ByteRange>, asked);

    for (int chunk : { body.size(), 1, 7 }) {
        RangeResponseParser parser;
        if (!asked.isEmpty()) {
            parser.setPartCheck([&asked](const ByteRange &part, qint64) {
                for (const ByteRange &range : asked) {
                    if (range.begin <= part.begin && part.end <= range.end)
                        return QString();
                }
                return QStringLiteral("not asked for");
            });
        }
        QList<Piece> received;
        bool good = parser.begin(contentType, contentRange);
        for (int at = 0; good && at < body.size(); at += qMax(chunk, 1)) {
            good = parser.feed(body.mid(at, chunk), [&received](qint64 offset, const QByteArray &bytes) {
                received.append({ offset, bytes });
            });
        }
        QCOMPARE(good, valid);
        QCOMPARE(parser.isComplete(), complete);
        received = joined(received);
        QCOMPARE(received.size(), pieces.size());
        for (int i = 0; i < pieces.size(); ++i) {
            QCOMPARE(received[i].offset, pieces[i].offset);
            QCOMPARE(received[i].bytes, pieces[i].bytes);
        }
    }
}

QTEST_GUILESS_MAIN(tst_RangeResponseParser)
#include "tst_rangeresponseparser.moc"
