// The installed package's timestamp: kept in the installation folder, and still there
// after the previous installation has been moved aside for a new one.

#include "verify/installedtimestamp.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_InstalledTimestamp : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so no row sees a file left by
    // another.
    void init();
    void writtenValueIsRead();
    void unreadable_data();
    void unreadable();
    void recordedStates_data();
    void recordedStates();
    void failedWriteIsReported();

private:
    // Held by pointer so that init() can swap in a new folder; the old one is deleted from disk
    // with its object.
    std::unique_ptr<QTemporaryDir> folder;
    QString installFolder;
};

void tst_InstalledTimestamp::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    installFolder = folder->filePath(QStringLiteral("Tolva"));
    QVERIFY(QDir().mkpath(installFolder));
}

void tst_InstalledTimestamp::writtenValueIsRead()
{
    // A folder without the file reads as no value.
    QCOMPARE(InstalledTimestamp::read(installFolder), std::nullopt);

    QVERIFY(InstalledTimestamp::write(installFolder, 1797446107));
    QCOMPARE(InstalledTimestamp::read(installFolder), std::optional<qint64>(1797446107));
    QVERIFY(QFileInfo(InstalledTimestamp::filePath(installFolder)).isHidden());

    // A smaller value replaces a larger one: write() stores what it is given and does not compare
    // it with what is there.
    QVERIFY(InstalledTimestamp::write(installFolder, 5));
    QCOMPARE(InstalledTimestamp::read(installFolder), std::optional<qint64>(5));
    // Exactly one entry after two writes, so replacing the value left no temporary file behind.
    // The Hidden filter is needed for the file to be listed at all.
    QCOMPARE(QDir(installFolder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void tst_InstalledTimestamp::unreadable_data()
{
    QTest::addColumn<QByteArray>("contents");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a number") << QByteArray("yesterday\n");
    QTest::newRow("negative") << QByteArray("-5\n");
    QTest::newRow("number and more") << QByteArray("12 34\n");
    // Twenty digits, above the largest qint64, 9223372036854775807.
    QTest::newRow("too many digits") << QByteArray("12345678901234567890\n");
    QTest::newRow("long file") << QByteArray(100000, '1');
    // The number alone would be valid; the 30 line ends after it make the file unreadable.
    QTest::newRow("a number, then more than a line end") << QByteArray("5").append(QByteArray(30, '\n'));
}

void tst_InstalledTimestamp::unreadable()
{
    QFETCH(QByteArray, contents);

    // Writes straight to the file's path, past write(), to plant contents that write() would not
    // produce.
    QVERIFY(writeFile(InstalledTimestamp::filePath(installFolder), contents));
    QCOMPARE(InstalledTimestamp::read(installFolder), std::nullopt);
    // Not the same as none: whatever it once held may be newer than any package.
    const InstalledTimestamp::Recorded recorded = InstalledTimestamp::recorded(installFolder);
    QVERIFY(!recorded.readable);
    // The message has to name the file, so that a user can find it.
    QVERIFY(recorded.problem.contains(InstalledTimestamp::filePath(installFolder)));
}

void tst_InstalledTimestamp::recordedStates_data()
{
    // Each row names what to put at the path; the test turns that word into a file, folder or
    // link.
    QTest::addColumn<QString>("entry"); // what stands at the file's path
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint64>("timestamp"); // -1 for none

    QTest::newRow("nothing") << "none" << true << qint64(-1);
    QTest::newRow("a timestamp") << "file" << true << qint64(1797446107);
    QTest::newRow("a folder") << "folder" << false << qint64(-1);
    // An existence check follows the link and reports nothing there, so this state could pass for
    // "nothing" unless the link itself is noticed.
    QTest::newRow("a link to nowhere") << "dangling link" << false << qint64(-1);
}

void tst_InstalledTimestamp::recordedStates()
{
    QFETCH(QString, entry);
    QFETCH(bool, readable);
    QFETCH(qint64, timestamp);
    const QString path = InstalledTimestamp::filePath(installFolder);
    // The "none" row matches no branch and leaves the path empty.
    if (entry == QLatin1String("file"))
        QVERIFY(InstalledTimestamp::write(installFolder, 1797446107));
    else if (entry == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (entry == QLatin1String("dangling link"))
        QVERIFY(QFile::link(folder->filePath(QStringLiteral("nowhere")), path));

    const InstalledTimestamp::Recorded recorded = InstalledTimestamp::recorded(installFolder);

    QCOMPARE(recorded.readable, readable);
    // The -1 stands for no value, which works because a negative timestamp is not accepted as
    // readable.
    QCOMPARE(recorded.value.value_or(-1), timestamp);
    // A problem text is present exactly when the state is unreadable.
    QCOMPARE(recorded.problem.isEmpty(), readable);
}

void tst_InstalledTimestamp::failedWriteIsReported()
{
    // A folder where the file belongs: the write cannot replace it (also as root).
    QVERIFY(QDir().mkpath(InstalledTimestamp::filePath(installFolder)));
    QVERIFY(!InstalledTimestamp::write(installFolder, 2000));
    // The folder in the way yields no value, neither the 2000 just tried nor a leftover.
    QCOMPARE(InstalledTimestamp::read(installFolder), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_InstalledTimestamp)
#include "tst_installedtimestamp.moc"
