#include "install/packagecheck.h"

#include "install/zipextract_p.h"
#include "rawzipwriter.h"

#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <optional>

namespace {

struct Entry
{
    enum Kind { File, Folder, Link };
    QByteArray name;
    int size;
    Kind kind;
    // Where they are set, as a Windows archiver writes them: the host and the attributes
    // of "version made by", the general purpose flags.
    std::optional<quint8> host = {};
    quint32 attributes = 0;
    quint16 flags = 0;
};

RawZipEntry rawEntryOf(const Entry &entry)
{
    RawZipEntry raw;
    switch (entry.kind) {
    case Entry::File:
        raw = RawZipEntry::file(entry.name, QByteArray(entry.size, 'x'), RawZipEntry::Deflated);
        break;
    case Entry::Folder:
        raw = RawZipEntry::directory(entry.name);
        break;
    case Entry::Link:
        raw = RawZipEntry::unixSymlink(entry.name, "elsewhere");
        break;
    }
    if (entry.host) {
        raw.hostSystem = *entry.host;
        raw.externalAttributes = entry.attributes;
    }
    raw.flags = entry.flags;
    return raw;
}

QByteArray packageOf(const QList<Entry> &entries)
{
    RawZipWriter writer;
    for (const Entry &entry : entries)
        writer.add(rawEntryOf(entry));
    return writer.archive();
}

// Written by a Unix archiver whose low byte of the attributes happens to hold the DOS folder bit.
Entry unixFileWithFolderBit(const QByteArray &name, int size)
{
    return { name, size, Entry::File, quint8(3), (0100755u << 16) | 0x10 };
}

// Written by a Chinese Windows archiver: the name in code page 936, without the UTF-8 flag.
Entry storedIn936(const QString &name, int size)
{
    QTextCodec *codec = QTextCodec::codecForName("GBK");
    return { codec->fromUnicode(name), size, Entry::File, quint8(0), 0x20 };
}

Entry inUtf8(const QString &name, int size)
{
    return { name.toUtf8(), size, Entry::File, quint8(0), 0x20, RawZipEntry::Utf8Flag };
}

QString writePackage(const QTemporaryDir &folder, const QList<Entry> &entries)
{
    const QString path = folder.filePath(QStringLiteral("Tolva.zip"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(packageOf(entries)) < 0)
        return QString();
    return path;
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

Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(QList<Entry>)

class tst_PackageCheck : public QObject
{
    Q_OBJECT

private slots:
    void inspect_data();
    void inspect();
    void missingFile();
    void pathsTooLong_data();
    void pathsTooLong();
    void namesThisSystemDoesNotTake_data();
    void namesThisSystemDoesNotTake();
};

void tst_PackageCheck::inspect_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<int>("zipCode");
    QTest::addColumn<qint64>("unpackedBytes");
    QTest::addColumn<QStringList>("missingPrograms");
    QTest::addColumn<bool>("repeatedNames");
    QTest::addColumn<QStringList>("reasonNames"); // what the reason of a refusal names

    QTest::newRow("programs and data; folders and links add no bytes")
            << programsAnd({ { "data/", 0, Entry::Folder }, { "data/big.bin", 300000, Entry::File },
                             { "data/link", 0, Entry::Link } })
            << 0 << qint64(400 + 300000) << QStringList() << false << QStringList();
    QTest::newRow("names cleaned as the extraction cleans them")
            << programsAnd({}, { "./TolvaServer1.exe", "/TolvaServer2.exe", "../TolvaClient1.exe",
                                 "\\TolvaClient2.exe" })
            << 0 << qint64(400) << QStringList() << false << QStringList();
    QTest::newRow("empty archive") << QList<Entry>() << -3 << qint64(0) << QStringList() << false << QStringList();
    QTest::newRow("a control character in a name")
            << programsAnd({ { "data/new\nline.txt", 50, Entry::File }, { "data/after.txt", 70, Entry::File } })
            << -2 << qint64(400) << QStringList() << false
            << QStringList{ "entry 4, \"data/new\nline.txt\": a control character in its name (U+000A)" };
    QTest::newRow("a program in a folder")
            << programsAnd({ { "bin/TolvaClient2.exe", 100, Entry::File } },
                           { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe" })
            << -3 << qint64(400) << QStringList{ "TolvaClient2.exe" } << false << QStringList{ "TolvaClient2.exe" };
    QTest::newRow("a program as a folder and one as a link")
            << programsAnd({ { "TolvaServer1.exe/", 0, Entry::Folder }, { "TolvaClient1.exe", 0, Entry::Link } },
                           { "TolvaServer2.exe", "TolvaClient2.exe" })
            << -3 << qint64(200) << QStringList{ "TolvaServer1.exe", "TolvaClient1.exe" } << false
            << QStringList{ "TolvaServer1.exe", "TolvaClient1.exe" };
    QTest::newRow("programs made on Unix with the DOS folder bit")
            << QList<Entry>{ unixFileWithFolderBit("TolvaServer1.exe", 100), unixFileWithFolderBit("TolvaServer2.exe", 100),
                             unixFileWithFolderBit("TolvaClient1.exe", 100), unixFileWithFolderBit("TolvaClient2.exe", 100) }
            << 0 << qint64(400) << QStringList() << false << QStringList();
#ifdef Q_OS_WIN
    QTest::newRow("names in another case") << programsAnd({}, { "tolvaserver1.exe", "TOLVASERVER2.EXE",
                                                                "TolvaClient1.exe", "TolvaClient2.exe" })
                                           << 0 << qint64(400) << QStringList() << false << QStringList();
#else
    QTest::newRow("names in another case are other files")
            << programsAnd({}, { "tolvaserver1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" })
            << -3 << qint64(400) << QStringList{ "TolvaServer1.exe" } << false << QStringList{ "TolvaServer1.exe" };
#endif
    // One name twice: the last entry wins, as with every archiver.
    QTest::newRow("a file twice")
            << programsAnd({ { "data/a.txt", 10, Entry::File }, { "data/a.txt", 20, Entry::File } })
            << 0 << qint64(430) << QStringList() << true << QStringList();
    QTest::newRow("names that clean to the same file")
            << programsAnd({ { "data/a.txt", 10, Entry::File }, { "./data//a.txt", 20, Entry::File },
                             { "data\\a.txt", 30, Entry::File } })
            << 0 << qint64(460) << QStringList() << true << QStringList();
    QTest::newRow("a name of code page 936 twice")
            << programsAnd({ storedIn936(QStringLiteral("存档/存档甲.sav"), 10), storedIn936(QStringLiteral("存档/存档甲.sav"), 20) })
            << 0 << qint64(430) << QStringList() << true << QStringList();
    QTest::newRow("a folder and a file of one name are not repeated")
            << programsAnd({ { "data/", 0, Entry::Folder }, { "data", 20, Entry::File } })
            << 0 << qint64(420) << QStringList() << false << QStringList();
    QTest::newRow("folders that are one folder here")
            << programsAnd({ { "data/", 0, Entry::Folder }, { "data\\", 0, Entry::Folder }, { "Data/", 0, Entry::Folder } })
            << 0 << qint64(400) << QStringList() << false << QStringList();
    // What garbled alike when names were taken for UTF-8: two names, two files.
    QTest::newRow("two saves in code page 936")
            << programsAnd({ storedIn936(QStringLiteral("存档/存档甲.sav"), 10), storedIn936(QStringLiteral("存档/存档乙.sav"), 20) })
            << 0 << qint64(430) << QStringList() << false << QStringList();

    // Two names that name one file here: whichever came last would take the other's place
    // without a word. Refused, naming both.
#ifdef Q_OS_WIN
    if (system_name_code_page() == 936) {
        QTest::newRow("a name in UTF-8 and the same in code page 936")
                << programsAnd({ inUtf8(QStringLiteral("存档/存档甲.sav"), 10), storedIn936(QStringLiteral("存档/存档甲.sav"), 20) })
                << -2 << qint64(410) << QStringList() << false
                << QStringList{ "entries 4 and 5", "\"存档/存档甲.sav\" (UTF-8)", "\"存档/存档甲.sav\" (code page 936)" };
    }
#else
    QTest::newRow("a name in UTF-8 and the same in code page 437")
            << programsAnd({ inUtf8(QStringLiteral("data/Ç.txt"), 10), { "data/\x80.txt", 20, Entry::File, quint8(0), 0x20 } })
            << -2 << qint64(410) << QStringList() << false
            << QStringList{ "entries 4 and 5", "\"data/Ç.txt\" (UTF-8)", "\"data/Ç.txt\" (code page 437)" };
#endif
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
    };
    for (const auto &alias : windowsAliases) {
        QTest::newRow(alias.row) << programsAnd({ { alias.first, 10, Entry::File }, { alias.second, 20, Entry::File } })
#ifdef Q_OS_WIN
                                 << -2 << qint64(410) << QStringList() << false
                                 << QStringList{ QStringLiteral("\"%1\" (UTF-8)").arg(QLatin1String(alias.first)),
                                                 QStringLiteral("\"%1\" (UTF-8)").arg(QLatin1String(alias.second)) };
#else
                                 << 0 << qint64(430) << QStringList() << false << QStringList();
#endif
    }
    // That one may or may not be the other: unpacked in order, the last one winning.
    QTest::newRow("a name that may be another's short name")
            << programsAnd({ { "data/LONGFI~1.TXT", 10, Entry::File }, { "data/longfilename.txt", 20, Entry::File } })
            << 0 << qint64(430) << QStringList()
#ifdef Q_OS_WIN
            << true
#else
            << false
#endif
            << QStringList();
}

void tst_PackageCheck::inspect()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(int, zipCode);
    QFETCH(qint64, unpackedBytes);
    QFETCH(QStringList, missingPrograms);
    QFETCH(bool, repeatedNames);
    QFETCH(QStringList, reasonNames);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = writePackage(folder, entries);
    QVERIFY(!path.isEmpty());

    const PackageCheck check = PackageCheck::inspect(path);

    QCOMPARE(check.zipCode(), zipCode);
    QCOMPARE(check.isAccepted(), zipCode == 0);
    QCOMPARE(check.unpackedBytes(), unpackedBytes);
    QCOMPARE(check.entryCount(), entries.size());
    QCOMPARE(check.missingPrograms(), missingPrograms);
    QCOMPARE(check.hasRepeatedNames(), repeatedNames);
    QCOMPARE(check.reason().isEmpty(), zipCode == 0);
    for (const QString &name : reasonNames)
        QVERIFY2(check.reason().contains(name), qPrintable(check.reason()));
}

void tst_PackageCheck::pathsTooLong_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("refusedPath"); // the entry's path a refusal names; empty: accepted

    const QByteArray longest(int(system_name_limit()), 'n');
    QTest::newRow("a name of the longest length")
            << programsAnd({ { "data/" + longest, 10, Entry::File } }) << QString();
    QTest::newRow("a file's name one past it")
            << programsAnd({ { "data/" + longest + "n/x.txt", 10, Entry::File } })
            << QStringLiteral("data/%1n/x.txt").arg(QString::fromLatin1(longest));
    QTest::newRow("a folder's name one past it")
            << programsAnd({ { "data/" + longest + "n/", 0, Entry::Folder } })
            << QStringLiteral("data/%1n/").arg(QString::fromLatin1(longest));
    QTest::newRow("a link that is never written")
            << programsAnd({ { "data/" + longest + "n", 0, Entry::Link } }) << QString();
    QByteArray deep;
    while (deep.size() <= int(system_path_limit()))
        deep += QByteArray(200, 'd') + '/';
    QTest::newRow("a path past the system's limit")
            << programsAnd({ { deep + "x.txt", 10, Entry::File } }) << QString::fromLatin1(deep + "x.txt");
    QByteArray chinese;
    for (int folder = 0; folder < 4; ++folder)
        chinese += QStringLiteral("游戏存档").repeated(12).toUtf8() + '/';
    QTest::newRow("a Chinese path of 221 characters")
            << programsAnd({ { chinese + QStringLiteral("游戏存档").repeated(6).toUtf8() + QStringLiteral("存档.sav").toUtf8(),
                               10, Entry::File } })
            << QString();
}

// The package check refuses what the system cannot write in the target folder, before
// anything is unpacked, and names the entry.
void tst_PackageCheck::pathsTooLong()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, refusedPath);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = writePackage(folder, entries);
    QVERIFY(!path.isEmpty());
    const QString target = folder.filePath(QStringLiteral("Tolva.update/new"));

    const PackageCheck check = PackageCheck::inspect(path, target);
    QCOMPARE(check.zipCode(), refusedPath.isEmpty() ? 0 : -2);
    if (!refusedPath.isEmpty()) {
        QVERIFY2(check.reason().startsWith(QStringLiteral("路径过长: entry 4, ")), qPrintable(check.reason()));
        QVERIFY2(check.reason().contains(QDir::toNativeSeparators(target + '/' + refusedPath)), qPrintable(check.reason()));
    }
    // Without a folder nothing is measured.
    QCOMPARE(PackageCheck::inspect(path).zipCode(), 0);
}

void tst_PackageCheck::namesThisSystemDoesNotTake_data()
{
    QTest::addColumn<Entry>("entry");          // after the four programs, before one more file
    QTest::addColumn<bool>("refusedOnWindows");
    QTest::addColumn<bool>("refusedElsewhere");
    QTest::addColumn<QString>("reason");       // of a refusal

    const auto file = [](const QByteArray &name) { return Entry{ name, 10, Entry::File }; };
    QTest::newRow("a C1 control character") << file("data/a\xc2\x9b" "b.txt") << true << true
                                            << "entry 4, \"data/a\u009bb.txt\": a control character in its name (U+009B)";
    QTest::newRow("a colon: a stream of another file")
            << file("readme.txt:hidden") << true << false
            << "entry 4, \"readme.txt:hidden\": a character Windows does not take in a file name (':')";
    QTest::newRow("a drive letter") << file("C:\\Windows\\evil.dll") << true << false
                                    << "entry 4, \"C:/Windows/evil.dll\": a character Windows does not take in a file name (':')";
    QTest::newRow("a question mark") << file("data/why?.txt") << true << false
                                     << "entry 4, \"data/why?.txt\": a character Windows does not take in a file name ('?')";
    QTest::newRow("a device with an extension") << file("data/nul.txt") << true << false
                                                << "entry 4, \"data/nul.txt\": a name Windows keeps for a device (\"nul.txt\")";
    QTest::newRow("a device as a folder") << file("saves/COM1/slot1.sav") << true << false
                                          << "entry 4, \"saves/COM1/slot1.sav\": a name Windows keeps for a device (\"COM1\")";
    QTest::newRow("a device ending in a dot and a space")
            << Entry{ "Aux. /", 0, Entry::Folder } << true << false
            << "entry 4, \"Aux. /\": a name Windows keeps for a device (\"Aux. \")";
    QTest::newRow("a name of dots alone") << file(".../x.txt") << true << false
                                          << "entry 4, \".../x.txt\": a name of dots and spaces alone, which Windows cannot hold (\"...\")";
    // Even a link, which is never written: the package is not one this system takes.
    QTest::newRow("a link of a device's name") << Entry{ "data/prn", 0, Entry::Link } << true << false
                                               << "entry 4, \"data/prn\": a name Windows keeps for a device (\"prn\")";
    QTest::newRow("a name that only looks like a device") << file("data/console.txt") << false << false << QString();
}

// The package check refuses a name this system would make something else of, before anything
// is written, and names the entry; on Linux the rules of Windows are not applied.
void tst_PackageCheck::namesThisSystemDoesNotTake()
{
    QFETCH(Entry, entry);
    QFETCH(bool, refusedOnWindows);
    QFETCH(bool, refusedElsewhere);
    QFETCH(QString, reason);
#ifdef Q_OS_WIN
    const bool refused = refusedOnWindows;
    Q_UNUSED(refusedElsewhere)
#else
    const bool refused = refusedElsewhere;
    Q_UNUSED(refusedOnWindows)
#endif

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = writePackage(folder, programsAnd({ entry, { "data/after.txt", 20, Entry::File } }));
    QVERIFY(!path.isEmpty());

    const PackageCheck check = PackageCheck::inspect(path, folder.filePath(QStringLiteral("Tolva.update/new")));
    QCOMPARE(check.zipCode(), refused ? -2 : 0);
    QCOMPARE(check.reason(), refused ? reason : QString());
}

void tst_PackageCheck::missingFile()
{
    const PackageCheck check = PackageCheck::inspect(QStringLiteral("/nonexistent/Tolva.zip"));
    QCOMPARE(check.zipCode(), -1);
    QVERIFY(!check.isAccepted());
}

QTEST_GUILESS_MAIN(tst_PackageCheck)
#include "tst_packagecheck.moc"
