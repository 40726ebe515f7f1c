/*
 * Tests extract_zip_to_folder() and the cleaning of entry names, both with archives assembled in
 * memory and with ones made by real archivers. In the large table a row gives an archive, a target
 * and the callback's stopping point, together with the result code, folder tree and callback paths
 * expected; extract() runs the row and compares them. The archive lies beside the sandbox folder
 * in m_base and init() clears both before each run, so output that lands outside the target can be
 * noticed. Smaller tests cover absent arguments, error texts and file times.
 */
#include "install/zipextract.h"
#include "install/zipextract_p.h"

#include "rawzipwriter.h"
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>

namespace {

// Entries are added in the order given, and the rows depend on it: an entry before the faulty one
// shows how far extraction got, one after it shows that it stopped. An empty list gives an archive
// without entries.
QByteArray zipOf(std::initializer_list<RawZipEntry> entries)
{
    RawZipWriter writer;
    for (const RawZipEntry &entry : entries)
        writer.add(entry);
    return writer.archive();
}

// Every file and directory below root, directories with a trailing '/', files as
// "path=content". Symbolic links are listed as "path -> target" so they can never pass.
QStringList treeOf(const QString &root)
{
    QStringList tree;
    // Hidden and System bring in dot files and links with a missing target. Without FollowSymlinks
    // the iterator does not enter linked folders, so a link cannot lead the listing out of root.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // Asked first, because isDir() follows links and would report a link to a folder as a
        // plain folder.
        if (info.isSymLink()) {
            tree << relative + QLatin1String(" -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            tree << relative + QLatin1Char('/');
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            // Latin-1 turns each byte into one character, so content that is not valid UTF-8 still
            // compares exactly.
            tree << relative + QLatin1Char('=') + QString::fromLatin1(file.readAll());
        }
    }
    // The iterator promises no order, while treeMatches() compares position by position.
    tree.sort();
    return tree;
}

// Expected rows may say "path=*" when the content of a partly written file is not defined.
bool treeMatches(const QStringList &actual, QStringList expected)
{
    // Sorting the copy lets the rows list their paths in whatever order reads best.
    expected.sort();
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        // Only the star is cut off: "target/b=*" becomes "target/b=", so the file must exist under
        // that name, while its content may be anything or nothing.
        if (expected[i].endsWith(QLatin1String("=*"))) {
            if (!actual[i].startsWith(expected[i].chopped(1)))
                return false;
        } else if (actual[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

// Counts the entries of /proc/self/fd, where Linux shows one for each open descriptor. The listing
// opens a descriptor itself, but does so in each call, so only the difference between two counts
// has a meaning. Where that folder does not exist, the count is 0.
int openDescriptorCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System
                                                           | QDir::NoDotAndDotDot).size();
}

// Handed to recordEntry() through the callback's void pointer. stopAt is the zero-based number of
// the call that asks to stop; the default of -1 matches no call.
struct CallbackRecord
{
    QString sandbox;
    QStringList paths;
    int stopAt = -1;
};

int recordEntry(const char *outputPath, void *arg)
{
    auto *record = static_cast<CallbackRecord *>(arg);
    // A folder's path ends in a separator: '/', or '\\' where that is the native one.
    const QByteArray path(outputPath);
    const bool folder = path.endsWith('/') || path.endsWith('\\');
    // relativeFilePath() drops a trailing separator, so it is put back as '/'. That keeps folders
    // and files apart in the recorded list and makes it the same on each platform.
    record->paths << QDir(record->sandbox).relativeFilePath(QString::fromUtf8(outputPath))
                         + (folder ? QStringLiteral("/") : QString());
    // The path has just been added, so size() - 1 is the number of this call: with stopAt 1 the
    // second call returns -1.
    return record->paths.size() - 1 == record->stopAt ? -1 : 0;
}

// A relative name of exactly `length` characters in components short enough for any file system.
QByteArray nameOfLength(int length)
{
    QByteArray name;
    // For 250 the loop adds two parts of 99 letters and a slash, which leaves 50 for the last
    // part. It ends when 100 or fewer remain, so for a positive length the last part is never
    // empty and the name never ends in a slash.
    while (length - name.size() > 100)
        name += QByteArray(99, 'n') + '/';
    return name + QByteArray(length - name.size(), 'f');
}

} // namespace

class tst_ZipExtract : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void extract_data();
    void extract();
    void absentArguments();
    void errorTexts_data();
    void errorTexts();
    void normalizeEntryName_data();
    void normalizeEntryName();
    void modificationTime();
    // Has to stay after extract() in this list, since slots run in the order of their declaration.
    // It leaves its source folder in m_base, where extract() accepts only the archive and the
    // sandbox.
    void realTools_data();
    void realTools();

private:
    QString sandbox() const { return m_base.filePath(QStringLiteral("sandbox")); }
    QString archivePath() const { return m_base.filePath(QStringLiteral("archive.zip")); }
    // Length of the folder part of the output path when extracting into sandbox/target.
    int targetFolderPartLength() const { return sandbox().size() + int(sizeof "/target"); }

    QTemporaryDir m_base;
};

void tst_ZipExtract::initTestCase()
{
    QVERIFY(m_base.isValid());
}

void tst_ZipExtract::init()
{
    // m_base lives as long as the test object, so output and archive of the previous run have to
    // be removed here. Otherwise they would show up in the next tree, or stand in for a missing
    // archive.
    QDir(sandbox()).removeRecursively();
    QFile::remove(archivePath());
    QVERIFY(QDir().mkpath(sandbox()));
}

void tst_ZipExtract::extract_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("archiveExists");
    QTest::addColumn<QString>("target");  // relative to the sandbox
    QTest::addColumn<int>("stopAt");      // callback call that returns -1; -1 for none
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("tree");       // of the whole sandbox
    QTest::addColumn<QStringList>("callbacks");  // output paths, relative to the sandbox

    using E = RawZipEntry;
    const QString t = QStringLiteral("target");
    // Random bytes hardly shrink under Deflate, so the compressed form is about as long as the
    // data.
    const QByteArray noise = randomBytes(100000, 7);

    // Only stored entries reach the callback: "e/" and "e/f/" are created on the way to g.txt and
    // appear in the tree, but not among the calls.
    QTest::newRow("files and directories")
        << zipOf({E::directory("d/"), E::file("d/a.txt", "alpha", E::Deflated),
                  E::file("b.txt", "beta"), E::file("e/f/g.txt", "gamma", E::Deflated)})
        << true << t << -1 << 0
        << QStringList{"target/", "target/b.txt=beta", "target/d/", "target/d/a.txt=alpha",
                       "target/e/", "target/e/f/", "target/e/f/g.txt=gamma"}
        << QStringList{"target/d/", "target/d/a.txt", "target/b.txt", "target/e/f/g.txt"};
    QTest::newRow("target with trailing slash")
        << zipOf({E::file("a", "1")}) << true << QStringLiteral("target/") << -1 << 0
        << QStringList{"target/", "target/a=1"} << QStringList{"target/a"};
    QTest::newRow("target not yet there, two levels")
        << zipOf({E::file("a", "1")}) << true << QStringLiteral("new/target") << -1 << 0
        << QStringList{"new/", "new/target/", "new/target/a=1"} << QStringList{"new/target/a"};
    // The target folder is made only when there is an entry to extract, so the tree stays empty
    // although the result is 0.
    QTest::newRow("empty archive creates nothing")
        << zipOf({}) << true << t << -1 << 0 << QStringList{} << QStringList{};
    QTest::newRow("not a zip file")
        << QByteArray("plain text, no archive\n") << true << t << -1 << -1 << QStringList{}
        << QStringList{};
    QTest::newRow("empty file") << QByteArray() << true << t << -1 << -1 << QStringList{}
                                << QStringList{};
    QTest::newRow("missing archive") << QByteArray() << false << t << -1 << -1
                                     << QStringList{} << QStringList{};
    // "PK\x01\x02" is the signature of a central directory header. The end record, which a reader
    // looks for first, stays intact, so the damage shows only when the directory itself is read.
    QTest::newRow("damaged central directory")
        << zipOf({E::file("a", "1")}).replace("PK\x01\x02", "PK\x09\x09") << true << t << -1
        << -1 << QStringList{} << QStringList{};

    // Names that try to leave the target folder or carry empty components.
    const struct { const char *row; QByteArray name; const char *cleaned; } names[] = {
        {"leading slash", "/x/y", "x/y"},
        {"leading backslashes", "\\\\x\\y", "x/y"},
        {"double slash", "a//b", "a/b"},
        {"dot component", "a/./b", "a/b"},
        {"dot-dot component", "a/../b", "a/b"},
        {"dot-dot dropped, not resolved", "a/b/../c", "a/b/c"},
        {"climbing out", "../../x", "x"},
        {"climbing out with backslashes", "..\\..\\x", "x"},
        {"mixed separators", "a\\b/c", "a/b/c"},
#ifndef Q_OS_WIN
        // Windows drops the dots at the end of every name: one of dots alone cannot exist.
        {"three dots is a name", ".../x", ".../x"},
#endif
    };
    for (const auto &n : names) {
        QStringList tree{"target/", QStringLiteral("target/%1=data").arg(n.cleaned)};
        const QStringList parts = QString::fromLatin1(n.cleaned).split('/');
        // For "a/b/c" this adds "target/a/" and "target/a/b/"; the last part is the file, which is
        // listed already.
        for (int i = 1; i < parts.size(); ++i)
            tree << "target/" + parts.mid(0, i).join('/') + '/';
        QTest::newRow(n.row) << zipOf({E::file(n.name, "data")}) << true << t << -1 << 0 << tree
                             << QStringList{QStringLiteral("target/") + n.cleaned};
    }

    // A control character anywhere refuses the entry, and the extraction stops there.
    const struct { const char *row; QByteArray name; } controlled[] = {
        {"line break in a name", "a\nb.txt"},
        {"escape in a folder name", "d\x1b[2J/x.txt"},
        {"tab", "a\tb"},
        {"delete", "a\x7f"},
    };
    // What was extracted before the refused entry stays on disk and has been reported; nothing is
    // rolled back.
    for (const auto &c : controlled) {
        QTest::newRow(c.row) << zipOf({E::file("before", "1"), E::file(c.name, "x"), E::file("after", "2")})
                             << true << t << -1 << -2 << QStringList{"target/", "target/before=1"}
                             << QStringList{"target/before"};
    }

    // The name has no part left after cleaning, so the output path is the target folder itself.
    QTest::newRow("./ as a directory creates only the target")
        << zipOf({E::directory("./")}) << true << t << -1 << 0 << QStringList{"target/"}
        << QStringList{"target/"};
    // Again only the folder remains as output path, but a file cannot be opened there. The target
    // has been created by then.
    QTest::newRow(". as a file fails")
        << zipOf({E::file(".", "x")}) << true << t << -1 << -19 << QStringList{"target/"}
        << QStringList{};
    // 0x10 is the directory attribute of MS-DOS. The name has no closing slash, so only the parent
    // "p/" is created, while the callback still gets "p/q".
    QTest::newRow("directory by DOS bit alone")
        << zipOf({[] { E e = E::file("p/q", ""); e.hostSystem = 0; e.externalAttributes = 0x10; return e; }()})
        << true << t << -1 << 0 << QStringList{"target/", "target/p/"}
        << QStringList{"target/p/q"};
    // A trailing '\\' does not make a directory entry, yet the output path ends in a separator.
    QTest::newRow("name ending in backslash is a file that cannot be written")
        << zipOf({[] { E e = E::file("w\\", "x"); e.externalAttributes = 0; return e; }()})
        << true << t << -1 << -19 << QStringList{"target/", "target/w/"} << QStringList{};
    // A skipped link is passed over without an error: its parent folder is made and the callback
    // is told, but no link appears and the next entry is extracted.
    QTest::newRow("Unix symbolic link skipped")
        << zipOf({E::unixSymlink("l/link", "../../../etc/passwd"), E::file("after", "1")})
        << true << t << -1 << 0 << QStringList{"target/", "target/after=1", "target/l/"}
        << QStringList{"target/l/link", "target/after"};
    QTest::newRow("OS X symbolic link skipped")
        << zipOf({E::unixSymlink("link", "/etc", 19)}) << true << t << -1 << 0
        << QStringList{"target/"} << QStringList{"target/link"};
    // For an MS-DOS host the Unix mode bits carry no meaning, so the entry is an ordinary file and
    // the link's target text becomes its content.
    QTest::newRow("link bits from an MS-DOS host make a file")
        << zipOf({E::unixSymlink("link", "/etc", 0)}) << true << t << -1 << 0
        << QStringList{"target/", "target/link=/etc"} << QStringList{"target/link"};
    QTest::newRow("backslash names become folders")
        << zipOf({E::file("w\\x\\y.txt", "why")}) << true << t << -1 << 0
        << QStringList{"target/", "target/w/", "target/w/x/", "target/w/x/y.txt=why"}
        << QStringList{"target/w/x/y.txt"};

    // Folder part, separator and name may together have 511 characters. With a folder part of 60,
    // separator included, 451 remain for the name, and 452 are refused. The length of the
    // temporary folder's path differs between machines, so the limit is worked out at run time.
    const int room = 511 - targetFolderPartLength();
    const QByteArray longest = nameOfLength(room);
    QStringList longestTree{"target/"};
    // Each slash closes one folder: the first stands at 99, so left(99) is the outermost folder,
    // and the next at 199 gives the path two levels deep.
    for (int i = longest.indexOf('/'); i >= 0; i = longest.indexOf('/', i + 1))
        longestTree << "target/" + QString::fromLatin1(longest.left(i)) + '/';
    longestTree << "target/" + QString::fromLatin1(longest) + "=z";
    QTest::newRow("name at the buffer limit")
        << zipOf({E::file(longest, "z")}) << true << t << -1 << 0 << longestTree
        << QStringList{"target/" + QString::fromLatin1(longest)};
    // The length is checked before anything is created, so not even the target folder appears.
    QTest::newRow("name one past the buffer limit")
        << zipOf({E::file(nameOfLength(room + 1), "z")}) << true << t << -1 << -2
        << QStringList{} << QStringList{};
    // As stored the name is two characters too long, and without "./" it fits exactly: this limit
    // applies to the cleaned name.
    QTest::newRow("past the limit only before cleaning")
        << zipOf({E::file("./" + nameOfLength(room), "z")}) << true << t << -1 << 0
        << longestTree << QStringList{"target/" + QString::fromLatin1(longest)};
    // Cleaning would shrink these 601 bytes to a few characters, yet the entry is refused: the
    // stored name has a limit of its own.
    QTest::newRow("stored name longer than 511 bytes")
        << zipOf({E::file(QByteArray(300, '/') + "x" + QByteArray(300, '/'), "z")}) << true << t
        << -1 << -2 << QStringList{} << QStringList{};
    // The 1 taken off is the slash between sandbox and folder name, so the full path comes to
    // exactly 512 characters.
    QTest::newRow("folder of 512 characters")
        << zipOf({E::file("a", "1")}) << true
        << QString(512 - sandbox().size() - 1, QLatin1Char('x')) << -1 << -2 << QStringList{}
        << QStringList{};
    // With the separator the folder part fills all 512 characters: no name fits after it.
    QTest::newRow("folder of 511 characters")
        << zipOf({E::file("a", "1")}) << true
        << QString(511 - sandbox().size() - 1, QLatin1Char('x')) << -1 << -2 << QStringList{}
        << QStringList{};
    // A name that is empty as stored gives -2, unlike the "." above, which only becomes empty by
    // cleaning and fails later with -19.
    QTest::newRow("empty name stops after the entries before it")
        << zipOf({E::file("a", "1"), E::file("", "2"), E::file("c", "3")}) << true << t << -1
        << -2 << QStringList{"target/", "target/a=1"} << QStringList{"target/a"};

    // Data that does not match what the entry declares; the entry after it is never reached.
    // Where more data arrives than declared, nothing beyond the declared size is written.
    auto failing = [&](E bad) {
        // The faulty entry stands between two good ones: "a" must be there afterwards and "c" must
        // not.
        return zipOf({E::file("a", "1"), bad, E::file("c", "3")});
    };
    // Each helper takes a copy of a finished entry and overwrites one field, so the entry is wrong
    // only in that respect.
    auto withCrc = [](E e, quint32 crc) { e.crc = crc; return e; };
    auto withSize = [](E e, quint32 size) { e.uncompressedSize = size; return e; };
    auto withStored = [](E e, const QByteArray &bytes) { e.storedBytes = bytes; return e; };
    auto withMethod = [](E e, quint16 method) { e.method = method; return e; };
    auto withFlags = [](E e, quint16 flags) { e.flags = flags; return e; };
    const QStringList onlyA{"target/", "target/a=1"};
    const QStringList badWritten{"target/", "target/a=1", "target/b=*"};
    // A failed entry may leave its file behind but is not reported, so in the rows for a faulty
    // "b" the calls end with "a".
    const QStringList calledA{"target/a"};

    // The CRC is known only after the last byte, so by then the whole payload has been written,
    // and the file is not removed.
    QTest::newRow("bad CRC, stored")
        << failing(withCrc(E::file("b", "payload"), 0xdeadbeef)) << true << t << -1 << -19
        << QStringList{"target/", "target/a=1", "target/b=payload"} << calledA;
    QTest::newRow("bad CRC, deflated, several chunks")
        << failing(withCrc(E::file("b", noise + noise, E::Deflated), 1)) << true << t << -1 << -19
        << badWritten << calledA;
    // A size that is a whole number of read chunks: the end of the data is only reported by
    // one more read, and only that read verifies the CRC.
    QTest::newRow("bad CRC, stored, exactly 128 KiB")
        << failing(withCrc(E::file("b", noise.left(65536) + noise.left(65536)), 2)) << true << t
        << -1 << -19 << badWritten << calledA;
    // 131072 equal bytes compress to a very short stream, so the input is used up long before the
    // output is complete.
    QTest::newRow("bad CRC, deflated, exactly 128 KiB")
        << failing(withCrc(E::file("b", QByteArray(131072, 'z'), E::Deflated), 3)) << true << t
        << -1 << -19 << badWritten << calledA;
    // The stream of the noise is about 100000 bytes long, so cutting it to 50000 ends it in the
    // middle of the data.
    QTest::newRow("truncated Deflate stream")
        << failing(withStored(E::file("b", noise, E::Deflated),
                              RawZipWriter::deflate(noise).left(noise.size() / 2)))
        << true << t << -1 << -19 << badWritten << calledA;
    // Seven bytes arrive where six are declared. The surplus block is rejected as a whole and not
    // cut to six bytes, so "b" exists but is empty.
    QTest::newRow("more bytes than declared, stored")
        << failing(withSize(E::file("b", "payload"), 6)) << true << t << -1 << -19
        << QStringList{"target/", "target/a=1", "target/b="} << calledA;
    QTest::newRow("more bytes than declared, deflated")
        << failing(withSize(E::file("b", noise, E::Deflated), 1000)) << true << t << -1 << -19
        << QStringList{"target/", "target/a=1", "target/b="} << calledA;
    // Seven bytes arrive where eight are declared. The shortage is noticed only at the end of the
    // data, so what the file then holds is left open.
    QTest::newRow("fewer bytes than declared, stored")
        << failing(withSize(E::file("b", "payload"), 8)) << true << t << -1 << -19 << badWritten
        << calledA;
    QTest::newRow("fewer bytes than declared, deflated")
        << failing(withSize(E::file("b", "payload", E::Deflated), 8)) << true << t << -1 << -19
        << badWritten << calledA;
    // The CRC of no data is 0, so another value must fail even though there is nothing to write.
    QTest::newRow("empty entry with a non-zero CRC")
        << failing(withCrc(E::file("b", ""), 0x12345678)) << true << t << -1 << -19 << badWritten
        << calledA;
    // The declared size is 0 but the stream unpacks to eight bytes. Code that skips reading for
    // empty entries would miss this.
    QTest::newRow("empty entry that inflates to data")
        << failing(withStored(withSize(E::file("b", "surprise", E::Deflated), 0),
                              RawZipWriter::deflate("surprise")))
        << true << t << -1 << -19 << badWritten << calledA;
    // In this row and the next two the tree has no "b" at all: the entry is refused before its
    // output file is opened.
    QTest::newRow("bzip2 method refused before writing")
        << failing(withMethod(E::file("b", "data"), 12)) << true << t << -1 << -19 << onlyA
        << calledA;
    QTest::newRow("unknown method refused before writing")
        << failing(withMethod(E::file("b", "data"), 98)) << true << t << -1 << -19 << onlyA
        << calledA;
    // Bit 0 of the flags marks an entry as encrypted. The data here is plain, so the flag alone
    // must lead to the refusal.
    QTest::newRow("encrypted flag refused before writing")
        << failing(withFlags(E::file("b", "data"), 1)) << true << t << -1 << -19 << onlyA
        << calledA;
    // "a" already exists as a file, so the folder of the same name cannot be made. That is
    // reported as -23, whereas the reverse case in the next row fails on opening the file with
    // -19.
    QTest::newRow("file where a directory is needed")
        << zipOf({E::file("a", "1"), E::file("a/b/c", "2")}) << true << t << -1 << -23
        << QStringList{"target/", "target/a=1"} << calledA;
    QTest::newRow("directory where a file is written")
        << zipOf({E::directory("d/"), E::file("d", "2")}) << true << t << -1 << -19
        << QStringList{"target/", "target/d/"} << QStringList{"target/d/"};
    // The second content is shorter than the first, so a file that was not truncated would keep
    // the end of "long content".
    QTest::newRow("same name twice: the later one wins")
        << zipOf({E::file("x", "long content"), E::file("x", "short")}) << true << t << -1 << 0
        << QStringList{"target/", "target/x=short"} << QStringList{"target/x", "target/x"};
    // A stop asked for by the callback is not an error: the result is 0, the entry just reported
    // stays, and the rest is not extracted.
    QTest::newRow("callback stops at the first entry")
        << zipOf({E::file("a", "1"), E::file("b", "2")}) << true << t << 0 << 0
        << QStringList{"target/", "target/a=1"} << calledA;
    QTest::newRow("callback stops at a directory")
        << zipOf({E::file("a", "1"), E::directory("d/"), E::file("c", "3")}) << true << t << 1
        << 0 << QStringList{"target/", "target/a=1", "target/d/"}
        << QStringList{"target/a", "target/d/"};
}

void tst_ZipExtract::extract()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, archiveExists);
    QFETCH(QString, target);
    QFETCH(int, stopAt);
    QFETCH(int, result);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, callbacks);

    if (archiveExists) {
        QFile file(archivePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(archive), archive.size());
    }
    CallbackRecord record{sandbox(), {}, stopAt};
    const QByteArray folder = QFile::encodeName(sandbox() + QLatin1Char('/') + target);
    // Taken after the block above has closed the archive file, so the test's own descriptor is not
    // in the count.
    const int descriptorsBefore = openDescriptorCount();

    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   folder.constData(), recordEntry, &record),
             result);

    // Checked for failing rows too, so each way out of the extraction must close both the archive
    // and the output file.
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
    const QStringList actual = treeOf(sandbox());
    // treeMatches() knows the "=*" form but says nothing about the difference. QCOMPARE runs only
    // after a mismatch, to print both lists.
    if (!treeMatches(actual, tree))
        QCOMPARE(actual, tree);
    // Compared unsorted, because the callback has to follow the order of the entries in the
    // archive.
    QCOMPARE(record.paths, callbacks);
    // Nothing may appear beside the sandbox either, in the folder that holds the archive.
    QCOMPARE(QDir(m_base.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             archiveExists ? QStringList({"archive.zip", "sandbox"}) : QStringList({"sandbox"}));
}

void tst_ZipExtract::absentArguments()
{
    // The archive is valid though empty, so the argument alone can cause the error in the calls
    // below.
    QVERIFY(RawZipWriter().writeTo(archivePath()));
    const QByteArray archive = QFile::encodeName(archivePath());
    const QByteArray folder = QFile::encodeName(sandbox() + QStringLiteral("/target"));

    QCOMPARE(extract_zip_to_folder(nullptr, folder.constData(), nullptr, nullptr), -22);
    QCOMPARE(extract_zip_to_folder(archive.constData(), nullptr, nullptr, nullptr), -22);
    // An empty folder name counts as a missing one; it must not turn into the root or the current
    // folder.
    QCOMPARE(extract_zip_to_folder(archive.constData(), "", nullptr, nullptr), -22);
    QCOMPARE(treeOf(sandbox()), QStringList());
}

void tst_ZipExtract::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("-1") << -1 << "not initialized";
    QTest::newRow("-2") << -2 << "invalid entry name";
    QTest::newRow("-3") << -3 << "entry not found";
    QTest::newRow("-18") << -18 << "extracting data using no memory allocation";
    QTest::newRow("-19") << -19 << "file not found";
    QTest::newRow("-22") << -22 << "invalid zip archive name";
    QTest::newRow("-23") << -23 << "make dir error";
    QTest::newRow("-25") << -25 << "close archive error";
    QTest::newRow("-29") << -29 << "fwrite error";
    QTest::newRow("success has none") << 0 << QString();
    QTest::newRow("outside the table") << -30 << QString();
}

void tst_ZipExtract::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    // fromLatin1() makes an empty string of a null pointer and of an empty text, and both equal
    // QString(), so the rows for 0 and -30 accept either.
    QCOMPARE(QString::fromLatin1(zip_extract_error_text(code)), text);
    // The rows above sample only some codes. Counting the texts finds a gap or a surplus entry at
    // a code that no row names: 29 matches the codes from -1 to -29.
    int withText = 0;
    for (const char *entry : zip_extract_error_texts)
        withText += entry != nullptr && *entry != '\0';
    QCOMPARE(withText, 29);
}

void tst_ZipExtract::normalizeEntryName_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("cleaned");

    QTest::newRow("plain") << QByteArray("a/b.txt") << QByteArray("a/b.txt");
    // Cleaning leaves backslashes as they are; only the extraction turns them into folders, as the
    // row "backslash names become folders" shows.
    QTest::newRow("separators keep their kind") << QByteArray("a\\b/c") << QByteArray("a\\b/c");
    QTest::newRow("trailing separator kept") << QByteArray("a/b/") << QByteArray("a/b/");
    QTest::newRow("leading mixed separators") << QByteArray("/\\/x") << QByteArray("x");
    QTest::newRow("dot-dot in the middle") << QByteArray("a/b/../c") << QByteArray("a/b/c");
    // The result can be empty, which callers have to expect.
    QTest::newRow("only climbing") << QByteArray("../..\\") << QByteArray("");
    // Only the ".." goes, while the separator before it stays, so the result reads like the name
    // of a folder.
    QTest::newRow("dot-dot at the end") << QByteArray("a/..") << QByteArray("a/");
    QTest::newRow("names that start with dots") << QByteArray("..a/.b/...") << QByteArray("..a/.b/...");
}

void tst_ZipExtract::normalizeEntryName()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, cleaned);

    // The function works in place. data() detaches the buffer from the shared copy, so stored
    // keeps its content.
    QByteArray buffer = stored;
    const size_t length = normalize_entry_name(buffer.data());
    // Read through constData() up to the first zero byte, since buffer.size() still has the old
    // length. This also checks that the shortened name was terminated anew.
    QCOMPARE(QByteArray(buffer.constData()), cleaned);
    QCOMPARE(length, size_t(cleaned.size()));
}

void tst_ZipExtract::modificationTime()
{
    RawZipWriter writer;
    RawZipEntry entry = RawZipEntry::file("stamped.txt", "data", RawZipEntry::Deflated);
    // ZIP keeps DOS times in steps of two seconds, so the seconds must be even to come back
    // unchanged.
    entry.modified = QDateTime(QDate(2019, 12, 31), QTime(23, 59, 58));
    writer.add(entry);
    // An entry without data still has to get its time. It keeps the default of a new RawZipEntry,
    // which is compared below.
    writer.add(RawZipEntry::file("empty.txt", ""));
    QVERIFY(writer.writeTo(archivePath()));
    const QString target = sandbox() + QStringLiteral("/target");

    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr),
             0);
    QCOMPARE(QFileInfo(target + "/stamped.txt").lastModified(), entry.modified);
    QCOMPARE(QFileInfo(target + "/empty.txt").lastModified(), RawZipEntry().modified);
}

void tst_ZipExtract::realTools_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("command");  // run in the source folder, writes $ARCHIVE

    QTest::newRow("Info-ZIP zip") << "zip" << "zip -q -r -X \"$ARCHIVE\" .";
    QTest::newRow("Info-ZIP zip, stored") << "zip" << "zip -q -r -0 \"$ARCHIVE\" .";
    // The list holds files only, so the archive has no folder entries and the folders must be made
    // from the file names. -fz forces Zip64 fields although the files are small.
    QTest::newRow("Info-ZIP zip, Zip64 from a pipe")
        << "zip" << "find . -type f | sort | zip -q -fz \"$ARCHIVE\" -@";
    // Output to a pipe cannot be rewritten, so sizes and CRC follow the data of an entry instead
    // of standing in its local header.
    QTest::newRow("Info-ZIP zip, streamed") << "zip" << "zip -q -r - . | cat > \"$ARCHIVE\"";
    QTest::newRow("bsdtar") << "bsdtar" << "bsdtar --format zip -cf \"$ARCHIVE\" .";
    QTest::newRow("bsdtar, stored")
        << "bsdtar" << "bsdtar --format zip --options zip:compression=store -cf \"$ARCHIVE\" .";
    // z.write(d) also runs for "." itself, so the archive has an entry for the source folder,
    // which must not come out as an extra item.
    QTest::newRow("python3 zipfile")
        << "python3"
        << "python3 -c 'import os, sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
           "    for d, _, files in os.walk(\".\"):\n"
           "        z.write(d)\n"
           "        for f in files: z.write(os.path.join(d, f))' \"$ARCHIVE\"";
}

void tst_ZipExtract::realTools()
{
#ifdef Q_OS_WIN
    QSKIP("the archivers run through a POSIX shell with Linux command lines");
#endif
    QFETCH(QString, program);
    QFETCH(QString, command);
    if (QStandardPaths::findExecutable(program).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("sh")).isEmpty())
        QSKIP("archiver or shell not installed");

    // Even seconds, since the archive keeps its times in two-second steps.
    const QDateTime stamp(QDate(2020, 3, 4), QTime(5, 6, 8));
    const QString source = m_base.filePath(QStringLiteral("source"));
    // init() does not clear this folder, so the files of the previous row are removed here.
    QDir(source).removeRecursively();
    // Covers text that compresses well, random data that does not, an empty file, a deep path
    // without files in between, and a name with a space and a UTF-8 letter.
    const QMap<QString, QByteArray> files{
        {"top.txt", QByteArray("The quick brown fox jumps over the lazy dog.\n").repeated(5000)},
        {"bin/random.bin", randomBytes(300000, 11)},
        {"empty.txt", QByteArray()},
        {"deep/a/b/c/d/e/leaf.txt", "leaf"},
        {"with space/\xc3\xbc-utf8.txt", "umlaut"},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = source + '/' + it.key();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
        // Written out before the time is set, because data still buffered would be written on
        // closing and change the modification time again.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    QProcess archiver;
    archiver.setWorkingDirectory(source);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The path reaches the command as a quoted shell variable, so special characters in it need no
    // escaping in the table.
    environment.insert("ARCHIVE", archivePath());
    // Makes the archivers treat file names as UTF-8 whatever the locale of the machine is.
    environment.insert("LC_ALL", "C.UTF-8");
    archiver.setProcessEnvironment(environment);
    archiver.start("sh", {"-c", command});
    QVERIFY(archiver.waitForFinished(60000));
    QVERIFY2(archiver.exitCode() == 0, archiver.readAllStandardError().constData());

    const QString target = sandbox() + QStringLiteral("/target");
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr),
             0);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile file(target + '/' + it.key());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(it.key()));
        QVERIFY2(file.readAll() == it.value(), qPrintable(it.key()));
        QCOMPARE(QFileInfo(file).lastModified(), stamp);
    }
    // The loop above finds missing or changed files; the count finds surplus ones.
    int extractedFiles = 0;
    for (QDirIterator it(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++extractedFiles;
    QCOMPARE(extractedFiles, files.size());
    QCOMPARE(QDir(sandbox()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"target"});
}

QTEST_GUILESS_MAIN(tst_ZipExtract)
#include "tst_zipextract.moc"
