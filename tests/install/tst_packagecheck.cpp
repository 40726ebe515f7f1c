#include "install/packagecheck.h"

#include "rawzipwriter.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Entry
{
    enum Kind { File, Folder, Link };
    QByteArray name;
    int size;
    Kind kind;
};

QByteArray packageOf(const QList<Entry> &entries)
{
    RawZipWriter writer;
    for (const Entry &entry : entries) {
        switch (entry.kind) {
        case Entry::File:
            writer.add(RawZipEntry::file(entry.name, QByteArray(entry.size, 'x'), RawZipEntry::Deflated));
            break;
        case Entry::Folder:
            writer.add(RawZipEntry::directory(entry.name));
            break;
        case Entry::Link:
            writer.add(RawZipEntry::unixSymlink(entry.name, "elsewhere"));
            break;
        }
    }
    return writer.archive();
}

QList<Entry> programsAnd(const QList<Entry> &more,
                         const QByteArrayList &names = { "TolvaServer1.exe", "TolvaServer2.exe",
                                                         "TolvaClient1.exe", "TolvaClient2.exe" })
{
    QList<Entry> entries;
    for (const QByteArray &name : names)
        entries.append({ name, 100, Entry::File });
    return entries + more;
}

} // namespace

Q_DECLARE_METATYPE(QList<Entry>)

class tst_PackageCheck : public QObject
{
    Q_OBJECT

private slots:
    void inspect_data();
    void inspect();
    void missingFile();
};

void tst_PackageCheck::inspect_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<int>("zipCode");
    QTest::addColumn<qint64>("unpackedBytes");
    QTest::addColumn<QStringList>("missingPrograms");
    QTest::addColumn<bool>("repeatedNames");

    QTest::newRow("programs and data; folders and links add no bytes")
            << programsAnd({ { "data/", 0, Entry::Folder }, { "data/big.bin", 300000, Entry::File },
                             { "data/link", 0, Entry::Link } })
            << 0 << qint64(400 + 300000) << QStringList() << false;
    QTest::newRow("names cleaned as the extraction cleans them")
            << programsAnd({}, { "./TolvaServer1.exe", "/TolvaServer2.exe", "../TolvaClient1.exe",
                                 "\\TolvaClient2.exe" })
            << 0 << qint64(400) << QStringList() << false;
    QTest::newRow("empty archive") << QList<Entry>() << -3 << qint64(0) << QStringList() << false;
    QTest::newRow("a control character in a name")
            << programsAnd({ { "data/new\nline.txt", 50, Entry::File }, { "data/after.txt", 70, Entry::File } })
            << -2 << qint64(400) << QStringList() << false;
    QTest::newRow("a program in a folder")
            << programsAnd({ { "bin/TolvaClient2.exe", 100, Entry::File } },
                           { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe" })
            << -3 << qint64(400) << QStringList{ "TolvaClient2.exe" } << false;
    QTest::newRow("a program as a folder and one as a link")
            << programsAnd({ { "TolvaServer1.exe/", 0, Entry::Folder }, { "TolvaClient1.exe", 0, Entry::Link } },
                           { "TolvaServer2.exe", "TolvaClient2.exe" })
            << -3 << qint64(200) << QStringList{ "TolvaServer1.exe", "TolvaClient1.exe" } << false;
#ifdef Q_OS_WIN
    QTest::newRow("names in another case") << programsAnd({}, { "tolvaserver1.exe", "TOLVASERVER2.EXE",
                                                                "TolvaClient1.exe", "TolvaClient2.exe" })
                                           << 0 << qint64(400) << QStringList() << false;
#else
    QTest::newRow("names in another case are other files")
            << programsAnd({}, { "tolvaserver1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" })
            << -3 << qint64(400) << QStringList{ "TolvaServer1.exe" } << false;
#endif
    QTest::newRow("a file twice")
            << programsAnd({ { "data/a.txt", 10, Entry::File }, { "data/a.txt", 20, Entry::File } })
            << 0 << qint64(430) << QStringList() << true;
    QTest::newRow("names that clean to the same file")
            << programsAnd({ { "data/a.txt", 10, Entry::File }, { "./data//a.txt", 20, Entry::File } })
            << 0 << qint64(430) << QStringList() << true;
    QTest::newRow("a folder and a file of one name are not repeated")
            << programsAnd({ { "data/", 0, Entry::Folder }, { "data", 20, Entry::File } })
            << 0 << qint64(420) << QStringList() << false;
    // Names that Windows opens as one file; elsewhere they are files of their own.
    const struct
    {
        const char *row;
        const char *first;
        const char *second;
    } windowsAliases[] = {
        { "data files named in another case", "data/A.txt", "data/a.txt" },
        { "a name ending in dots and spaces", "data/a.txt", "data/a.txt. ." },
        { "a folder name ending in a dot", "data./a.txt", "data/a.txt" },
        { "a name that may be another's short name", "data/LONGFI~1.TXT", "data/longfilename.txt" },
    };
    for (const auto &alias : windowsAliases) {
        QTest::newRow(alias.row) << programsAnd({ { alias.first, 10, Entry::File }, { alias.second, 20, Entry::File } })
                                 << 0 << qint64(430) << QStringList()
#ifdef Q_OS_WIN
                                 << true;
#else
                                 << false;
#endif
    }
}

void tst_PackageCheck::inspect()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(int, zipCode);
    QFETCH(qint64, unpackedBytes);
    QFETCH(QStringList, missingPrograms);
    QFETCH(bool, repeatedNames);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("Tolva.zip"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(packageOf(entries));
    file.close();

    const PackageCheck check = PackageCheck::inspect(path);

    QCOMPARE(check.zipCode(), zipCode);
    QCOMPARE(check.isAccepted(), zipCode == 0);
    QCOMPARE(check.unpackedBytes(), unpackedBytes);
    QCOMPARE(check.entryCount(), entries.size());
    QCOMPARE(check.missingPrograms(), missingPrograms);
    QCOMPARE(check.hasRepeatedNames(), repeatedNames);
    QCOMPARE(check.reason().isEmpty(), zipCode == 0);
}

void tst_PackageCheck::missingFile()
{
    const PackageCheck check = PackageCheck::inspect(QStringLiteral("/nonexistent/Tolva.zip"));
    QCOMPARE(check.zipCode(), -1);
    QVERIFY(!check.isAccepted());
}

QTEST_GUILESS_MAIN(tst_PackageCheck)
#include "tst_packagecheck.moc"
