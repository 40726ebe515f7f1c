#include "install/installedfiles.h"

#include "installfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using State = InstalledFiles::State;

class tst_InstalledFiles : public QObject
{
    Q_OBJECT

private slots:
    void writtenRecordReadsBack();
    void refusesWhatTheWriterNeverWrites_data();
    void refusesWhatTheWriterNeverWrites();
    void fileThatIsNoRecord_data();
    void fileThatIsNoRecord();
};

// Names of every kind a package holds, hidden ones, spaces, non-ASCII and characters that
// would otherwise end a line or read as an escape.
void tst_InstalledFiles::writtenRecordReadsBack()
{
    const QStringList files = { QStringLiteral("TolvaServer1.exe"), QStringLiteral("data/maps/first map.dat"),
                                QStringLiteral("logs/.hidden"), QStringLiteral("存档/说明.txt"),
                                QStringLiteral("odd/100%.txt"), QStringLiteral("odd/line\rbreak") };
    QTemporaryDir folder;
    QVERIFY(InstalledFiles::write(folder.path(), files));

    const QByteArray text = readFile(InstalledFiles::filePath(folder.path()));
    QVERIFY(text.startsWith("tolva-package-files 1\nfile TolvaServer1.exe\nfile data/maps/first%20map.dat\n"));
    QVERIFY(text.endsWith("file odd/100%25.txt\nfile odd/line%0Dbreak\nend\n"));
    QCOMPARE(InstalledFiles::parse(text), std::optional<QStringList>(files));

    const InstalledFiles record = InstalledFiles::read(folder.path());
    QCOMPARE(record.state(), State::Recorded);
    QCOMPARE(record.size(), files.size());
    for (const QString &file : files)
        QVERIFY2(record.contains(file), qPrintable(file));
    QVERIFY(!record.contains(QStringLiteral("data/maps")));
    QVERIFY(!record.contains(QStringLiteral("saves/slot1.sav")));
#ifdef Q_OS_WIN
    QVERIFY(record.contains(QStringLiteral("tolvaserver1.EXE")));
#else
    QVERIFY(!record.contains(QStringLiteral("tolvaserver1.EXE")));
#endif

    // An installation without any file of its package's (not one the updater makes, but a
    // record all the same).
    QVERIFY(InstalledFiles::write(folder.path(), QStringList()));
    QCOMPARE(InstalledFiles::read(folder.path()).state(), State::Recorded);
    QCOMPARE(InstalledFiles::read(folder.path()).size(), 0);
}

void tst_InstalledFiles::refusesWhatTheWriterNeverWrites_data()
{
    QTest::addColumn<QByteArray>("text");

    const QByteArray header = "tolva-package-files 1\n";
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("another format") << QByteArray("tolva-package-files 2\nfile a\nend\n");
    QTest::newRow("no end") << header + "file a\n";
    QTest::newRow("cut inside the end") << header + "file a\nen";
    QTest::newRow("no line end at the end") << header + "file a\nend";
    QTest::newRow("something after the end") << header + "file a\nend\nfile b\n";
    QTest::newRow("Windows line ends") << QByteArray("tolva-package-files 1\r\nfile a\r\nend\r\n");
    QTest::newRow("a blank line") << header + "\nfile a\nend\n";
    QTest::newRow("a line that names no file") << header + "folder a\nend\n";
    QTest::newRow("an empty path") << header + "file \nend\n";
    QTest::newRow("an absolute path") << header + "file /etc/passwd\nend\n";
    QTest::newRow("a path climbing out") << header + "file data/../../outside\nend\n";
    QTest::newRow("an encoded climb") << header + "file data/%2E%2E/x\nend\n";
    QTest::newRow("an empty component") << header + "file data//x\nend\n";
    QTest::newRow("a trailing separator") << header + "file data/\nend\n";
    QTest::newRow("an unencoded space") << header + "file a b\nend\n";
    QTest::newRow("lower-case escapes") << header + "file a%2fb\nend\n";
    QTest::newRow("an escape for a plain letter") << header + "file %61\nend\n";
    QTest::newRow("a broken escape") << header + "file a%2\nend\n";
    QTest::newRow("invalid UTF-8") << header + "file %FF\nend\n";
    QTest::newRow("a NUL") << header + "file a%00b\nend\n";
    QTest::newRow("a file named twice") << header + "file a\nfile b\nfile a\nend\n";
#ifdef Q_OS_WIN
    QTest::newRow("a file named twice but for case") << header + "file A.txt\nfile a.TXT\nend\n";
#endif
    QByteArray large = header;
    for (int i = 0; large.size() <= InstalledFiles::MaximumFileSize; ++i)
        large += "file data/file" + QByteArray::number(i) + '\n';
    QTest::newRow("larger than the bound") << large + "end\n";
}

void tst_InstalledFiles::refusesWhatTheWriterNeverWrites()
{
    QFETCH(QByteArray, text);
    QString problem;
    QCOMPARE(InstalledFiles::parse(text, &problem), std::optional<QStringList>());
    QVERIFY(!problem.isEmpty());

    QTemporaryDir folder;
    QVERIFY(writeFile(InstalledFiles::filePath(folder.path()), text));
    const InstalledFiles record = InstalledFiles::read(folder.path());
    QCOMPARE(record.state(), State::Refused);
    QVERIFY2(record.problem().startsWith(InstalledFiles::filePath(folder.path())), qPrintable(record.problem()));
    QCOMPARE(record.size(), 0);
}

void tst_InstalledFiles::fileThatIsNoRecord_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a link to a record") << "link";
    QTest::newRow("larger than the bound, however it begins") << "sparse";
}

// Whatever stands at the record's name and is no record of the updater's is refused, the
// large file without being read.
void tst_InstalledFiles::fileThatIsNoRecord()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    const QString path = InstalledFiles::filePath(folder.path());
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("link")) {
#ifdef Q_OS_WIN
        QSKIP("QFile::link writes shell links on Windows");
#endif
        QVERIFY(QDir().mkpath(folder.path() + QStringLiteral("/elsewhere")));
        QVERIFY(InstalledFiles::write(folder.path() + QStringLiteral("/elsewhere"), { QStringLiteral("a") }));
        QVERIFY(QFile::link(InstalledFiles::filePath(folder.path() + QStringLiteral("/elsewhere")), path));
    } else {
        QVERIFY(writeFile(path, InstalledFiles::serialize({ QStringLiteral("a") })));
        QFile file(path);
        QVERIFY(file.resize(InstalledFiles::MaximumFileSize + 1));
    }
    const InstalledFiles record = InstalledFiles::read(folder.path());
    QCOMPARE(record.state(), State::Refused);
    QVERIFY(!record.problem().isEmpty());
    QCOMPARE(InstalledFiles::read(folder.path() + QStringLiteral("/missing")).state(), State::Missing);
}

QTEST_GUILESS_MAIN(tst_InstalledFiles)
#include "tst_installedfiles.moc"
