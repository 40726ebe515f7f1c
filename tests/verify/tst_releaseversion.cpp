// A release's version: how the vendor writes it, how two compare, and how the installation
// records the one it has.

#include "verify/installedversion.h"
#include "verify/releaseversion.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_ReleaseVersion : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void compare_data();
    void compare();
    void record_data();
    void record();
};

void tst_ReleaseVersion::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("three parts") << QByteArray("1.4.2") << true;
    QTest::newRow("one part") << QByteArray("7") << true;
    QTest::newRow("four parts") << QByteArray("2026.1.0.15") << true;
    QTest::newRow("zeros") << QByteArray("0.0.0") << true;
    QTest::newRow("nine digits") << QByteArray("999999999.1") << true;
    QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << false;
    QTest::newRow("ten digits") << QByteArray("1000000000") << false;
    QTest::newRow("a leading zero") << QByteArray("1.02") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("an empty part") << QByteArray("1..2") << false;
    QTest::newRow("a dot at the end") << QByteArray("1.2.") << false;
    QTest::newRow("a letter") << QByteArray("1.2b") << false;
    QTest::newRow("a sign") << QByteArray("-1.2") << false;
    QTest::newRow("a space") << QByteArray("1. 2") << false;
    QTest::newRow("a v before it") << QByteArray("v1.2") << false;
}

void tst_ReleaseVersion::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<ReleaseVersion> version = ReleaseVersion::parse(text);
    QCOMPARE(version.has_value(), valid);
    if (valid)
        QCOMPARE(version->text(), text);
}

void tst_ReleaseVersion::compare_data()
{
    QTest::addColumn<QByteArray>("lower");
    QTest::addColumn<QByteArray>("higher"); // empty: the same as lower

    QTest::newRow("as numbers, not as text") << QByteArray("1.9") << QByteArray("1.10");
    QTest::newRow("the first part decides") << QByteArray("1.99.99") << QByteArray("2.0.0");
    QTest::newRow("a part more") << QByteArray("1.4") << QByteArray("1.4.1");
    QTest::newRow("a missing part is zero") << QByteArray("1.4") << QByteArray();
    QTest::newRow("the fourth part") << QByteArray("3.0.0.8") << QByteArray("3.0.0.9");
    QTest::newRow("the largest parts") << QByteArray("999999998") << QByteArray("999999999");
}

void tst_ReleaseVersion::compare()
{
    QFETCH(QByteArray, lower);
    QFETCH(QByteArray, higher);
    const ReleaseVersion a = *ReleaseVersion::parse(lower);
    if (higher.isEmpty()) {
        const ReleaseVersion same = *ReleaseVersion::parse(lower + ".0");
        QVERIFY(a == same && !(a < same) && !(same < a) && a <= same);
        return;
    }
    const ReleaseVersion b = *ReleaseVersion::parse(higher);
    QVERIFY(a < b);
    QVERIFY(!(b < a));
    QVERIFY(a != b);
    QVERIFY(a.compare(b) < 0 && b.compare(a) > 0);
}

void tst_ReleaseVersion::record_data()
{
    QTest::addColumn<QByteArray>("contents"); // of .package-version; "(folder)": a folder there
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QByteArray>("version");  // empty: none recorded

    QTest::newRow("none") << QByteArray() << true << QByteArray();
    QTest::newRow("as written") << QByteArray("1.4.2\n") << true << QByteArray("1.4.2");
    QTest::newRow("the longest") << QByteArray("999999999.999999999.999999999.999999999\n") << true
                                 << QByteArray("999999999.999999999.999999999.999999999");
    QTest::newRow("not a version") << QByteArray("latest\n") << false << QByteArray();
    QTest::newRow("empty") << QByteArray("\n") << false << QByteArray();
    QTest::newRow("longer than any version") << QByteArray(200, '1') << false << QByteArray();
    QTest::newRow("a folder") << QByteArray("(folder)") << false << QByteArray();
}

// A record that is there but holds no version could have held any: it is unreadable, never
// the same as none.
void tst_ReleaseVersion::record()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, readable);
    QFETCH(QByteArray, version);
    QTemporaryDir folder;
    const QString path = InstalledVersion::filePath(folder.path());
    if (contents == "(folder)")
        QVERIFY(QDir().mkpath(path));
    else if (!contents.isEmpty())
        QVERIFY(writeFile(path, contents));

    const InstalledVersion::Recorded recorded = InstalledVersion::recorded(folder.path());
    QCOMPARE(recorded.readable, readable);
    QCOMPARE(recorded.value ? recorded.value->text() : QByteArray(), version);
    QCOMPARE(recorded.problem.contains(path), !readable);

    if (contents.isEmpty()) {
        QVERIFY(InstalledVersion::write(folder.path(), "2.0.1"));
        QCOMPARE(InstalledVersion::recorded(folder.path()).value->text(), QByteArray("2.0.1"));
        QVERIFY(QFileInfo(path).isHidden());
    }
}

QTEST_GUILESS_MAIN(tst_ReleaseVersion)
#include "tst_releaseversion.moc"
