/*
 * Builds small zip archives, many of them malformed on purpose, unpacks them, and checks what came
 * of it: result codes, the folder tree, callback paths, times, permissions and open descriptors.
 * Archive bytes come from RawZipWriter, or from real archivers in realTools(), and are written to
 * one archive path beside a sandbox folder. The extraction under test then writes into a target
 * inside that sandbox, and treeOf() or kindsOf() list the outcome for comparison. init() clears
 * sandbox and archive before each row, so a row rests on its own data. Other tests call the name
 * decoding, cleaning and rule checks directly, without unpacking.
 */
#include "install/entryreport.h"
#include "install/zipextract.h"
#include "install/zipextract_p.h"

#include "packagefixture.h"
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
#include <zip.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

QByteArray zipOf(std::initializer_list<RawZipEntry> entries)
{
    // The entries go in as listed, and that order matters: the rows about failures count on the
    // entries before the bad one being unpacked and the ones after it not being reached.
    RawZipWriter writer;
    for (const RawZipEntry &entry : entries)
        writer.add(entry);
    return writer.archive();
}

// Every file and directory below root, directories with a trailing '/', files as
// "path=content". Symbolic links are listed as "path -> target" so they can never pass.
QStringList treeOf(const QString &root)
{
    // A root that does not exist gives an empty list, the same as an empty folder.
    QStringList tree;
    // Hidden and System are needed so that dot files, dangling links and special files show up
    // too; without them a stray one would go unseen. Links to folders are not followed, so the
    // walk stays below root.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // The link test has to come first: isDir() looks through a link, so a link to a folder
        // would otherwise be listed as a plain folder.
        if (info.isSymLink()) {
            tree << relative + QLatin1String(" -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            tree << relative + QLatin1Char('/');
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            // Latin-1 turns each byte into one character, so binary content can be compared as a
            // string without a byte being lost to decoding.
            tree << relative + QLatin1Char('=') + QString::fromLatin1(file.readAll());
        }
    }
    // The iterator promises no order. Sorting here, and sorting the expected rows in
    // treeMatches(), makes the comparison independent of it.
    tree.sort();
    return tree;
}

// Expected rows may say "path=*" when the content of a partly written file is not defined.
bool treeMatches(const QStringList &actual, QStringList expected)
{
    // The expected list is taken by value so that it can be sorted here; the actual one must
    // already be sorted, as treeOf() returns it.
    expected.sort();
    // Equal sizes are also what makes the index into both lists valid in the loop below.
    if (actual.size() != expected.size())
        return false;
    for (int i = 0; i < actual.size(); ++i) {
        // For "target/b=*" the star is cut off and the actual row must begin with "target/b=". A
        // file that was created but is still empty passes as well; a file that is not there does
        // not.
        if (expected[i].endsWith(QLatin1String("=*"))) {
            if (!actual[i].startsWith(expected[i].chopped(1)))
                return false;
        } else if (actual[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

// Counts the descriptors of this process through /proc. Listing the folder opens a descriptor
// itself, but that happens in each call alike, so only the difference between two counts has a
// meaning. Without /proc both counts are 0.
int openDescriptorCount()
{
    // The entries are links, and those to pipes and sockets lead to no real path. QDir lists such
    // links only with the System flag.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System
                                                           | QDir::NoDotAndDotDot).size();
}

// What recordEntry() gets through its untyped argument: the folder to shorten paths against, the
// paths seen so far, and when to ask for a stop.
struct CallbackRecord
{
    QString sandbox;
    QStringList paths;
    // Counted from 0. The value -1 matches no call, because at least one path has been recorded by
    // the time it is compared.
    int stopAt = -1;
};

// The extraction callback. The argument must point to a CallbackRecord that outlives the
// extraction; a return value of -1 asks the extraction to stop, 0 to go on.
int recordEntry(const char *outputPath, void *arg)
{
    auto *record = static_cast<CallbackRecord *>(arg);
    // A folder's path ends in a separator: '/', or '\\' where that is the native one.
    const QByteArray path(outputPath);
    const bool folder = path.endsWith('/') || path.endsWith('\\');
    // relativeFilePath() cleans the path and so loses a separator at its end. It is put back as
    // '/', which keeps folders and files apart in the expected lists on every system.
    record->paths << QDir(record->sandbox).relativeFilePath(QString::fromUtf8(outputPath))
                         + (folder ? QStringLiteral("/") : QString());
    // The path has just been added, so size minus one is the index of this call: with stopAt 1 the
    // first call returns 0 and the second -1.
    return record->paths.size() - 1 == record->stopAt ? -1 : 0;
}

// A relative name of exactly `length` characters in components short enough for any file system.
QByteArray nameOfLength(int length)
{
    // Each round adds 99 letters and a slash while more than 100 characters are left. For 300 that
    // gives two folders, 200 characters, and a last component of 100; for 301 three folders and a
    // last component of one. The last component keeps at least one character, so no name of a
    // positive length ends in a slash.
    QByteArray name;
    while (length - name.size() > 100)
        name += QByteArray(99, 'n') + '/';
    return name + QByteArray(length - name.size(), 'f');
}

// What the extraction made below root, by kind: folders with a trailing '/', files plain.
QStringList kindsOf(const QString &root)
{
    // Like treeOf() but without content, for trees where only names and kinds count. Callers
    // compare the result directly, so their expected lists must be written in sorted order.
    QStringList kinds;
    const QDir base(root);
    for (QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        kinds << base.relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    kinds.sort();
    return kinds;
}

#ifndef Q_OS_WIN
// Runs Info-ZIP's unzip or bsdtar on the archive, unpacking into folder.
bool extractWithTool(const QString &tool, const QString &archive, const QString &folder)
{
    // mkpath() also succeeds for a folder that is already there, so only a real failure ends here.
    if (!QDir().mkpath(folder))
        return false;
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale makes the tools write names as UTF-8, which is how kindsOf() and the expected
    // lists read them.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    // With -o unzip overwrites without asking. An archive that holds one name twice would
    // otherwise make it wait for an answer nobody gives.
    if (tool == QLatin1String("unzip"))
        process.start(tool, {QStringLiteral("-o"), QStringLiteral("-q"), archive});
    else
        process.start(tool, {QStringLiteral("-xf"), archive});
    // unzip ends with 1 after a warning (of backslashes as separators, say) once all is unpacked.
    const int allUnpacked = tool == QLatin1String("unzip") ? 1 : 0;
    // A tool that is not installed, hangs for 30 seconds or crashes counts as a failure. Exit
    // codes 0 and 1 pass for unzip, only 0 for bsdtar.
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() <= allUnpacked;
}

// The permission bits of what lies at path.
int permissionsOf(const QString &path)
{
    // The mask 07777 keeps setuid, setgid and sticky besides the nine ordinary bits, so an
    // unwanted special bit changes the result. A path that cannot be examined gives -1, which
    // equals no real mode.
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// The umask, for as long as it lives; the test process alone.
struct ProcessUmask
{
    // umask() sets the new mask and returns the old one, which is the only way to learn it.
    // Restoring it in the destructor also covers the early return of a failed QCOMPARE, so later
    // tests keep the usual mask.
    explicit ProcessUmask(mode_t mask) : kept(::umask(mask)) {}
    ~ProcessUmask() { ::umask(kept); }
    mode_t kept;
};
#endif

#ifdef Q_OS_WIN
// Whether names that are not UTF-8 are read here as on a Chinese Windows.
bool readsNamesIn936()
{
    return system_name_code_page() == 936;
}
#endif

// Hands out every entry of a package once, in order.
long long claimInOrder(void *arg)
{
    // The counter belongs to the caller and must start at 0. It has no end of its own: the numbers
    // go on past the last entry, and the extraction has to recognise an index outside the archive.
    return (*static_cast<long long *>(arg))++;
}

} // namespace

// QTest columns and QFETCH store their values in QVariant, which needs these types declared. The
// macro has to stand at global scope, hence after the unnamed namespace has closed.
Q_DECLARE_METATYPE(RawZipEntry)
Q_DECLARE_METATYPE(QList<RawZipEntry>)

class tst_ZipExtract : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once and init() before each test, for tests with data before each
    // row. Slots ending in _data are not tests themselves: they fill the table for the slot of the
    // same name.
    void initTestCase();
    void init();

    void extract_data();
    // Has to stay ahead of realTools(), since slots run in the order of declaration. That test
    // leaves a folder "source" in the base folder, and the check at the end of extract() accepts
    // nothing there but the sandbox and the archive.
    void extract();
    void absentArguments();
    void errorTexts_data();
    void errorTexts();
    void normalizeEntryName_data();
    void normalizeEntryName();
    void modificationTime();
    void realTools_data();
    void realTools();
    void entryKinds_data();
    void entryKinds();
    void entryNames_data();
    void entryNames();
    void decodeEntryName_data();
    void decodeEntryName();
    void nameRules_data();
    void nameRules();
    void failureNamesTheEntry_data();
    void failureNamesTheEntry();
    void unixModes();
    void nameOf255ChineseCharacters();
    void foldersMadeOnce_data();
    void foldersMadeOnce();

private:
    // One level below the temporary folder, so that an entry climbing out of the target, or out of
    // the sandbox as well, still lands where a test looks.
    QString sandbox() const { return m_base.filePath(QStringLiteral("sandbox")); }
    QString archivePath() const { return m_base.filePath(QStringLiteral("archive.zip")); }
    // Length of the folder part of the output path when extracting into sandbox/target.
    int targetFolderPartLength() const { return sandbox().size() + int(sizeof "/target"); }
    // Holds QVERIFY and QCOMPARE, which on failure return from this helper alone and not from the
    // test that called it. Callers therefore make it their last step.
    void unpacksTo(const QStringList &tree, bool toolsAgree);
    // Writes the entries as the archive and opens it, or nullptr; the caller closes it.
    zip_t *writeAndOpen(const QList<RawZipEntry> &entries) const;

    // Deletes itself with all its content when the test object is destroyed.
    QTemporaryDir m_base;
};

void tst_ZipExtract::initTestCase()
{
    // If the temporary folder could not be made, every path of the tests would be meaningless, and
    // a failure here makes Qt Test skip them all.
    QVERIFY(m_base.isValid());
}

void tst_ZipExtract::init()
{
    // A leftover tree would show up as extracted files in the next row.
    QDir(sandbox()).removeRecursively();
    // The archive has to go too: the row without an archive relies on it, and Info-ZIP's zip would
    // add to an archive it finds instead of starting a new one.
    QFile::remove(archivePath());
    QVERIFY(QDir().mkpath(sandbox()));
}

void tst_ZipExtract::extract_data()
{
    // Values are streamed into a row in the order of these columns, while extract() fetches them
    // by name. A new column therefore needs a value at the same place in each row.
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("archiveExists");
    QTest::addColumn<QString>("target");  // relative to the sandbox
    QTest::addColumn<int>("stopAt");      // callback call that returns -1; -1 for none
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("tree");       // of the whole sandbox
    QTest::addColumn<QStringList>("callbacks");  // output paths, relative to the sandbox

    using E = RawZipEntry;
    const QString t = QStringLiteral("target");
    const QByteArray noise = randomBytes(100000, 7);

    // Four entries give seven rows of the tree: the folders e and e/f have no entry of their own
    // and are made on the way, and the callback hears of entries only. The tree may be written in
    // any order, the callbacks must stand in archive order.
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
    // The extraction makes the target folder itself, with the parent that is not there yet.
    QTest::newRow("target not yet there, two levels")
        << zipOf({E::file("a", "1")}) << true << QStringLiteral("new/target") << -1 << 0
        << QStringList{"new/", "new/target/", "new/target/a=1"} << QStringList{"new/target/a"};
    // Success, and yet no target folder: it is made only once an entry needs it.
    QTest::newRow("empty archive creates nothing")
        << zipOf({}) << true << t << -1 << 0 << QStringList{} << QStringList{};
    // An archive that cannot be opened gives -1 before anything is made, so not even the target
    // folder appears.
    QTest::newRow("not a zip file")
        << QByteArray("plain text, no archive\n") << true << t << -1 << -1 << QStringList{}
        << QStringList{};
    QTest::newRow("empty file") << QByteArray() << true << t << -1 << -1 << QStringList{}
                                << QStringList{};
    // With archiveExists false extract() writes no archive at all, which sets this row apart from
    // the empty file above.
    QTest::newRow("missing archive") << QByteArray() << false << t << -1 << -1
                                     << QStringList{} << QStringList{};
    // libzip holds the flag to its word and refuses the whole directory.
    QTest::newRow("UTF-8 flag on a name that is not UTF-8")
        << zipOf({[] { E e = E::file("\xb4\xe6.sav", "x"); e.flags = E::Utf8Flag; return e; }()}) << true << t
        << -1 << -1 << QStringList{} << QStringList{};
    // The replacement hits the signature of the central directory record and is as long as the
    // original, so all offsets in the archive still hold and the signature is the one thing wrong.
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
        // The file itself comes first, and the loop adds the folders above it.
        QStringList tree{"target/", QStringLiteral("target/%1=data").arg(n.cleaned)};
        const QStringList parts = QString::fromLatin1(n.cleaned).split('/');
        // One row for each folder on the way, without the last part, which is the file. For
        // "a/b/c" i runs over 1 and 2 and gives "target/a/" and "target/a/b/"; a cleaned name of
        // one part adds nothing.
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
        {"C1 control character in UTF-8", "a\xc2\x85" "b"},
    };
    // The bad entry leaves no trace: no file, no callback, and in the row with the folder name not
    // even that folder. Result -2 with "before" written and "after" absent shows where it stopped.
    for (const auto &c : controlled) {
        QTest::newRow(c.row) << zipOf({E::file("before", "1"), E::file(c.name, "x"), E::file("after", "2")})
                             << true << t << -1 << -2 << QStringList{"target/", "target/before=1"}
                             << QStringList{"target/before"};
    }

    // Nothing is left of the name after cleaning, so the entry stands for the target folder
    // itself. It is made, and the callback is still called for it.
    QTest::newRow("./ as a directory creates only the target")
        << zipOf({E::directory("./")}) << true << t << -1 << 0 << QStringList{"target/"}
        << QStringList{"target/"};
    // The name becomes empty by cleaning only, and that fails with -19 after the target has been
    // made. A name that is stored empty fails with -2, see the row further down.
    QTest::newRow(". as a file fails")
        << zipOf({E::file(".", "x")}) << true << t << -1 << -19 << QStringList{"target/"}
        << QStringList{};
    // The name has no trailing slash, so the folder is known by its attribute 0x10 alone. The
    // callback gets the path as the name gives it, without a separator at its end, although the
    // tree shows a folder.
    QTest::newRow("directory by DOS bit alone")
        << zipOf({[] { E e = E::file("p/q", ""); e.hostSystem = 0; e.externalAttributes = 0x10; return e; }()})
        << true << t << -1 << 0 << QStringList{"target/", "target/p/", "target/p/q/"}
        << QStringList{"target/p/q"};
    // As Windows PowerShell 5 writes them: '\\' for every separator, attributes of nothing.
    QTest::newRow("folder entry ending in a backslash")
        << zipOf({[] { E e = E::file("w\\", ""); e.hostSystem = 0; e.externalAttributes = 0; return e; }(),
                  [] { E e = E::file("w\\v\\", ""); e.hostSystem = 0; e.externalAttributes = 0; return e; }()})
        << true << t << -1 << 0 << QStringList{"target/", "target/w/", "target/w/v/"}
        << QStringList{"target/w/", "target/w/v/"};
    // Both dot-dot parts fall away with backslashes as well, which leaves "up/" inside the target.
    QTest::newRow("backslash folder that climbs out")
        << zipOf({[] { E e = E::file("..\\..\\up\\", ""); e.hostSystem = 0; e.externalAttributes = 0; return e; }()})
        << true << t << -1 << 0 << QStringList{"target/", "target/up/"} << QStringList{"target/up/"};
    // Skipping is not a failure: the callback is called, the folder above the link is made, and
    // the entry after it is still unpacked. Only the link itself does not appear.
    QTest::newRow("Unix symbolic link skipped")
        << zipOf({E::unixSymlink("l/link", "../../../etc/passwd"), E::file("after", "1")})
        << true << t << -1 << 0 << QStringList{"target/", "target/after=1", "target/l/"}
        << QStringList{"target/l/link", "target/after"};
    QTest::newRow("OS X symbolic link skipped")
        << zipOf({E::unixSymlink("link", "/etc", 19)}) << true << t << -1 << 0
        << QStringList{"target/"} << QStringList{"target/link"};
    // Host 0 gives the upper attribute bits no meaning, so the same bits as above describe an
    // ordinary file. Its content is the text that would have been the link's destination.
    QTest::newRow("link bits from an MS-DOS host make a file")
        << zipOf({E::unixSymlink("link", "/etc", 0)}) << true << t << -1 << 0
        << QStringList{"target/", "target/link=/etc"} << QStringList{"target/link"};
    QTest::newRow("backslash names become folders")
        << zipOf({E::file("w\\x\\y.txt", "why")}) << true << t << -1 << 0
        << QStringList{"target/", "target/w/", "target/w/x/", "target/w/x/y.txt=why"}
        << QStringList{"target/w/x/y.txt"};

    // Paths as long as the system takes them, in its own units: bytes here, UTF-16 on Windows.
    auto treeOfName = [](const QByteArray &name, const char *content) {
        QStringList tree{"target/"};
        // Each slash ends one folder, so "d/x" gives "target/d/" from the slash at index 1. Names
        // passed in must be clean: a leading or doubled slash would produce rows that no
        // extraction makes.
        for (int i = name.indexOf('/'); i >= 0; i = name.indexOf('/', i + 1))
            tree << "target/" + QString::fromUtf8(name.left(i)) + '/';
        return tree << "target/" + QString::fromUtf8(name) + '=' + content;
    };
    const QByteArray chinese = QStringLiteral("游戏存档").toUtf8();
    QByteArray longChinesePath; // 221 characters, 663 bytes of UTF-8
    // Each folder name has 48 characters, 144 bytes in UTF-8, which stays below the 255 that file
    // systems commonly allow for one component. Only the whole path gets long.
    for (int folder = 0; folder < 4; ++folder)
        longChinesePath += chinese.repeated(12) + '/';
    longChinesePath += chinese.repeated(6) + "存档.sav";
    QTest::newRow("Chinese path of 221 characters")
        << zipOf({E::file(longChinesePath, "z")}) << true << t << -1 << 0
        << treeOfName(longChinesePath, "z") << QStringList{"target/" + QString::fromUtf8(longChinesePath)};
    // The limit comes from the code under test and counts in the system's units. The letter n is
    // one unit either way, so the same row fits every system.
    const QByteArray longestName(int(system_name_limit()), 'n');
    QTest::newRow("name of the longest length")
        << zipOf({E::file("d/" + longestName, "z")}) << true << t << -1 << 0
        << treeOfName("d/" + longestName, "z") << QStringList{"target/d/" + QString::fromLatin1(longestName)};
    // One unit more is refused with -2 before anything is made for the entry: the folder "d" is
    // absent from the expected tree.
    QTest::newRow("name one past the longest length")
        << zipOf({E::file("before", "1"), E::file("d/" + longestName + 'n', "z")}) << true << t << -1 << -2
        << QStringList{"target/", "target/before=1"} << QStringList{"target/before"};
#ifdef Q_OS_WIN
    // What MAX_PATH would refuse without the long form of the path.
    const QByteArray pastMaxPath = nameOfLength(300);
    QTest::newRow("path past 260 characters")
        << zipOf({E::file(pastMaxPath, "z")}) << true << t << -1 << 0 << treeOfName(pastMaxPath, "z")
        << QStringList{"target/" + QString::fromLatin1(pastMaxPath)};
#else
    // Under wine the Windows paths become longer Linux paths: this is Linux's limit alone.
    const int room = int(system_path_limit()) - targetFolderPartLength();
    // The room is the path limit less the sandbox and 8 more: seven for "/target", and one because
    // sizeof counts the closing zero, which stands in here for the separator before the name. With
    // a sandbox path of 20 characters the name gets the limit minus 28.
    const QByteArray longest = nameOfLength(room);
    QTest::newRow("path at the system's limit")
        << zipOf({E::file(longest, "z")}) << true << t << -1 << 0 << treeOfName(longest, "z")
        << QStringList{"target/" + QString::fromLatin1(longest)};
    // The path is measured before the target folder is made, so the expected tree is empty.
    QTest::newRow("path one past the system's limit")
        << zipOf({E::file(nameOfLength(room + 1), "z")}) << true << t << -1 << -2
        << QStringList{} << QStringList{};
    // The stored name is two characters longer than what fits, but the "./" is gone by the time
    // the path is measured.
    QTest::newRow("past the limit only before cleaning")
        << zipOf({E::file("./" + nameOfLength(room), "z")}) << true << t << -1 << 0
        << treeOfName(longest, "z") << QStringList{"target/" + QString::fromLatin1(longest)};
    // With the separator the folder part fills the whole path: no name fits after it.
    const int folderRoom = int(system_path_limit()) - sandbox().size() - 2;
    // Sandbox, slash and this folder name come to the limit minus one. The separator after them
    // uses the last place, so even the one-letter name is refused.
    QTest::newRow("folder that leaves no room for a name")
        << zipOf({E::file("a", "1")}) << true << QString::fromLatin1(nameOfLength(folderRoom)) << -1 << -2
        << QStringList{} << QStringList{};
    // One character less in the folder leaves exactly one place after the separator, and "a" fills
    // it.
    QTest::newRow("folder that leaves room for a one-letter name")
        << zipOf({E::file("a", "1")}) << true << QString::fromLatin1(nameOfLength(folderRoom - 1)) << -1 << 0
        << [&] {
               // treeOfName() puts "target/" before every row, but here the long name is the
               // target itself and lies directly in the sandbox. So the row for "target/" is
               // dropped and the prefix is cut from the others.
               QStringList tree = treeOfName(nameOfLength(folderRoom - 1) + "/a", "1");
               tree.removeFirst();
               // sizeof counts the closing zero, so 8 minus 1 takes off the seven characters of
               // "target/".
               for (QString &path : tree)
                   path.remove(0, sizeof "target/" - 1);
               return tree;
           }()
        << QStringList{QString::fromLatin1(nameOfLength(folderRoom - 1)) + "/a"};
#endif
    // 601 stored bytes shrink to "x/". The separator at the end survives cleaning and makes the
    // entry a folder, so its data is not written anywhere.
    QTest::newRow("long stored name that cleans short")
        << zipOf({E::file(QByteArray(300, '/') + "x" + QByteArray(300, '/'), "z")}) << true << t
        << -1 << 0 << QStringList{"target/", "target/x/"} << QStringList{"target/x/"};
    QTest::newRow("empty name stops after the entries before it")
        << zipOf({E::file("a", "1"), E::file("", "2"), E::file("c", "3")}) << true << t << -1
        << -2 << QStringList{"target/", "target/a=1"} << QStringList{"target/a"};

    // Data that does not match what the entry declares; the entry after it is never reached.
    // Where more data arrives than declared, nothing beyond the declared size is written.
    auto failing = [&](E bad) {
        // Every bad entry sits between two good ones: "a" shows that earlier work is kept, and the
        // absence of "c" that the extraction stopped.
        return zipOf({E::file("a", "1"), bad, E::file("c", "3")});
    };
    // These helpers take the entry by value, change one field of the copy and return it, so they
    // can be nested around a freshly made entry.
    auto withCrc = [](E e, quint32 crc) { e.crc = crc; return e; };
    auto withSize = [](E e, quint32 size) { e.uncompressedSize = size; return e; };
    auto withStored = [](E e, const QByteArray &bytes) { e.storedBytes = bytes; return e; };
    auto withMethod = [](E e, quint16 method) { e.method = method; return e; };
    auto withFlags = [](E e, quint16 flags) { e.flags = flags; return e; };
    const QStringList onlyA{"target/", "target/a=1"};
    // A file that fails midway stays on disk. How much of it was written depends on the reading,
    // so the star leaves the content open.
    const QStringList badWritten{"target/", "target/a=1", "target/b=*"};
    const QStringList calledA{"target/a"};

    // The CRC can be judged only once the last byte has been read, and by then the whole payload
    // is in the file. The extraction still reports -19.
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
    // The same size as in the row above, 131,072 bytes, but through the inflating path, where the
    // end of the data has to be noticed separately.
    QTest::newRow("bad CRC, deflated, exactly 128 KiB")
        << failing(withCrc(E::file("b", QByteArray(131072, 'z'), E::Deflated), 3)) << true << t
        << -1 << -19 << badWritten << calledA;
    // The stream is cut after 50,000 bytes, half the length of the plain data, so it ends before
    // its own end mark.
    QTest::newRow("truncated Deflate stream")
        << failing(withStored(E::file("b", noise, E::Deflated),
                              RawZipWriter::deflate(noise).left(noise.size() / 2)))
        << true << t << -1 << -19 << badWritten << calledA;
    // Seven bytes against six declared. The expected file is empty and not cut to six bytes: what
    // goes past the declared size is not written even in part.
    QTest::newRow("more bytes than declared, stored")
        << failing(withSize(E::file("b", "payload"), 6)) << true << t << -1 << -19
        << QStringList{"target/", "target/a=1", "target/b="} << calledA;
    QTest::newRow("more bytes than declared, deflated")
        << failing(withSize(E::file("b", noise, E::Deflated), 1000)) << true << t << -1 << -19
        << QStringList{"target/", "target/a=1", "target/b="} << calledA;
    // Seven bytes against eight declared: the data simply ends too early, which must not pass as a
    // complete file.
    QTest::newRow("fewer bytes than declared, stored")
        << failing(withSize(E::file("b", "payload"), 8)) << true << t << -1 << -19 << badWritten
        << calledA;
    QTest::newRow("fewer bytes than declared, deflated")
        << failing(withSize(E::file("b", "payload", E::Deflated), 8)) << true << t << -1 << -19
        << badWritten << calledA;
    // The CRC-32 of no data is 0, so any other value is wrong. The check must therefore run even
    // when there is not one byte to write.
    QTest::newRow("empty entry with a non-zero CRC")
        << failing(withCrc(E::file("b", ""), 0x12345678)) << true << t << -1 << -19 << badWritten
        << calledA;
    // Zero bytes are declared, but the stream holds eight. An extraction that skipped reading for
    // a declared size of 0 would take this for a proper empty file.
    QTest::newRow("empty entry that inflates to data")
        << failing(withStored(withSize(E::file("b", "surprise", E::Deflated), 0),
                              RawZipWriter::deflate("surprise")))
        << true << t << -1 << -19 << badWritten << calledA;
    // There is no "b" at all in the expected tree: the method is checked before the file is
    // created, so an older file of that name would not be emptied either.
    QTest::newRow("bzip2 method refused before writing")
        << failing(withMethod(E::file("b", "data"), 12)) << true << t << -1 << -19 << onlyA
        << calledA;
    QTest::newRow("unknown method refused before writing")
        << failing(withMethod(E::file("b", "data"), 98)) << true << t << -1 << -19 << onlyA
        << calledA;
    // Bit 0 of the flags marks an entry as encrypted in the zip format. The data is plain here, so
    // the flag alone has to cause the refusal.
    QTest::newRow("encrypted flag refused before writing")
        << failing(withFlags(E::file("b", "data"), 1)) << true << t << -1 << -19 << onlyA
        << calledA;
    // The file "a" stands where the folder "a" is needed. It keeps its content, and the code is
    // -23 for the folder, not -19 for a file.
    QTest::newRow("file where a directory is needed")
        << zipOf({E::file("a", "1"), E::file("a/b/c", "2")}) << true << t << -1 << -23
        << QStringList{"target/", "target/a=1"} << calledA;
    // Here it is the other way round: the folder exists and cannot be opened as a file, which
    // gives -19.
    QTest::newRow("directory where a file is written")
        << zipOf({E::directory("d/"), E::file("d", "2")}) << true << t << -1 << -19
        << QStringList{"target/", "target/d/"} << QStringList{"target/d/"};
    // The second content is shorter on purpose. Without truncation the file would read
    // "shortcontent".
    QTest::newRow("same name twice: the later one wins")
        << zipOf({E::file("x", "long content"), E::file("x", "short")}) << true << t << -1 << 0
        << QStringList{"target/", "target/x=short"} << QStringList{"target/x", "target/x"};
    // A stop asked for by the callback is no error: the result is 0. The callback comes after the
    // entry is unpacked, so "a" is there and "b" is not.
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

    // The file closes at the end of this block, so all its bytes are on disk before the extraction
    // opens the archive by name.
    if (archiveExists) {
        QFile file(archivePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(archive), archive.size());
    }
    CallbackRecord record{sandbox(), {}, stopAt};
    const QByteArray folder = QFile::encodeName(sandbox() + QLatin1Char('/') + target);
    // Taken right before the call, with the archive file closed again, so that any difference
    // afterwards comes from the extraction. The rows that fail midway are the ones most likely to
    // leave a handle open.
    const int descriptorsBefore = openDescriptorCount();

    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   folder.constData(), recordEntry, &record),
             result);

#ifndef Q_OS_WIN
    // (Under wine these would be the descriptors of wine's own process.)
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
#else
    Q_UNUSED(descriptorsBefore)
#endif
    const QStringList actual = treeOf(sandbox());
    // treeMatches() decides, because QCOMPARE knows nothing of the star. When it says no, the
    // lists do differ, and QCOMPARE is there to fail and print the first difference.
    if (!treeMatches(actual, tree))
        QCOMPARE(actual, tree);
    // Compared as a list, so order and repeats count: the row with one name twice expects its path
    // twice.
    QCOMPARE(record.paths, callbacks);
    // Nothing may appear beside the sandbox either, in the folder that holds the archive.
    QCOMPARE(QDir(m_base.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             archiveExists ? QStringList({"archive.zip", "sandbox"}) : QStringList({"sandbox"}));
}

void tst_ZipExtract::absentArguments()
{
    // A valid archive without entries, which unpacks with result 0 elsewhere, so that -22 below
    // can come from the arguments alone.
    QVERIFY(RawZipWriter().writeTo(archivePath()));
    const QByteArray archive = QFile::encodeName(archivePath());
    const QByteArray folder = QFile::encodeName(sandbox() + QStringLiteral("/target"));

    QCOMPARE(extract_zip_to_folder(nullptr, folder.constData(), nullptr, nullptr), -22);
    QCOMPARE(extract_zip_to_folder(archive.constData(), nullptr, nullptr, nullptr), -22);
    // An empty folder name is refused like a null one. Otherwise joining it with a separator and
    // an entry name could yield a path from the root.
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
    // A null pointer from the function becomes a null QString, which compares equal to an empty
    // one, so this row accepts either form of "no text".
    QTest::newRow("success has none") << 0 << QString();
    // One step past the last code of the table, to catch a lookup that reads beyond its end.
    QTest::newRow("outside the table") << -30 << QString();
}

void tst_ZipExtract::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    QCOMPARE(QString::fromLatin1(zip_extract_error_text(code)), text);
    // Counts the entries that hold a text. The rows above check a selection only, and the total of
    // 29, for the codes -1 to -29, catches a text dropped or left blank anywhere else.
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
    // Cleaning leaves the kind of separator alone. Backslashes become slashes in the unpacked
    // path, as extract_data() expects, but that is not the work of this function.
    QTest::newRow("separators keep their kind") << QByteArray("a\\b/c") << QByteArray("a\\b/c");
    QTest::newRow("trailing separator kept") << QByteArray("a/b/") << QByteArray("a/b/");
    QTest::newRow("leading mixed separators") << QByteArray("/\\/x") << QByteArray("x");
    QTest::newRow("dot-dot in the middle") << QByteArray("a/b/../c") << QByteArray("a/b/c");
    // Every part is dropped, together with the separators, so the result is an empty string and
    // the length 0.
    QTest::newRow("only climbing") << QByteArray("../..\\") << QByteArray("");
    // Only the dot-dot goes, while the separator before it stays. What looked like a file name
    // thus ends as the name of a folder.
    QTest::newRow("dot-dot at the end") << QByteArray("a/..") << QByteArray("a/");
    // Parts that merely begin with dots, or consist of three, are ordinary names. Only the exact
    // parts "." and ".." are dropped.
    QTest::newRow("names that start with dots") << QByteArray("..a/.b/...") << QByteArray("..a/.b/...");
}

void tst_ZipExtract::normalizeEntryName()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, cleaned);

    // The function cleans in place. Calling data() on the copy detaches it, so the fetched value
    // is not changed along with it.
    QByteArray buffer = stored;
    const size_t length = normalize_entry_name(buffer.data());
    // Read up to the first zero byte, not by the size of the buffer, so this also checks that the
    // shortened name is terminated again.
    QCOMPARE(QByteArray(buffer.constData()), cleaned);
    QCOMPARE(length, size_t(cleaned.size()));
}

void tst_ZipExtract::modificationTime()
{
    RawZipWriter writer;
    RawZipEntry entry = RawZipEntry::file("stamped.txt", "data", RawZipEntry::Deflated);
    // The seconds are even because zip's DOS time counts in steps of two; 59 would come back as 58
    // and the comparison below would fail.
    entry.modified = QDateTime(QDate(2019, 12, 31), QTime(23, 59, 58));
    writer.add(entry);
    // A file without data passes through no write, which makes it easy to forget its time. It
    // carries the default time of a RawZipEntry, and that is what the last check expects.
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
    // Each row names the program to look for and the shell command to run, because the command may
    // begin with another tool such as find.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("command");  // run in the source folder, writes $ARCHIVE

    QTest::newRow("Info-ZIP zip") << "zip" << "zip -q -r -X \"$ARCHIVE\" .";
    QTest::newRow("Info-ZIP zip, stored") << "zip" << "zip -q -r -0 \"$ARCHIVE\" .";
    // Names come from standard input, files only, so this archive has no folder entries and the
    // extraction must make every folder from the file names. The option -fz forces Zip64 fields
    // although nothing here is large.
    QTest::newRow("Info-ZIP zip, Zip64 from a pipe")
        << "zip" << "find . -type f | sort | zip -q -fz \"$ARCHIVE\" -@";
    // Through the pipe zip cannot go back to fill in the local header, so sizes and CRC follow the
    // data of an entry instead.
    QTest::newRow("Info-ZIP zip, streamed") << "zip" << "zip -q -r - . | cat > \"$ARCHIVE\"";
    QTest::newRow("bsdtar") << "bsdtar" << "bsdtar --format zip -cf \"$ARCHIVE\" .";
    QTest::newRow("bsdtar, stored")
        << "bsdtar" << "bsdtar --format zip --options zip:compression=store -cf \"$ARCHIVE\" .";
    // os.walk() visits each folder, and z.write(d) stores it as an entry of its own before its
    // files. The archive path is the one argument after the script.
    QTest::newRow("python3 zipfile")
        << "python3"
        << "python3 -c 'import os, sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
           "    for d, _, files in os.walk(\".\"):\n"
           "        z.write(d)\n"
           "        for f in files: z.write(os.path.join(d, f))' \"$ARCHIVE\"";
}

// Archives of the archivers in the field, run through a POSIX shell. The tests of a Windows
// build under wine cannot wait for programs of the build machine: there the same archives,
// made when the tests were built by this test built for the build machine, are read back, so
// that the layer is held to the very bytes those archivers wrote.
void tst_ZipExtract::realTools()
{
    QFETCH(QString, program);
    QFETCH(QString, command);
    // Where recorded archives are read back, no program needs to be installed, so the search for
    // one is left out there.
    if (!PackageFixture::readsRecordedPackages()
        && (QStandardPaths::findExecutable(program).isEmpty() || QStandardPaths::findExecutable(QStringLiteral("sh")).isEmpty()))
        QSKIP("archiver or shell not installed");

    // Even seconds, since the archive keeps its times in two-second steps.
    const QDateTime stamp(QDate(2020, 3, 4), QTime(5, 6, 8));
    // Chosen to cover different paths: 225,000 bytes that compress well, 300,000 random ones that
    // hardly do, an empty file, a deep folder, and a name with a space and a letter outside ASCII.
    const QMap<QString, QByteArray> files{
        {"top.txt", QByteArray("The quick brown fox jumps over the lazy dog.\n").repeated(5000)},
        {"bin/random.bin", randomBytes(300000, 11)},
        {"empty.txt", QByteArray()},
        {"deep/a/b/c/d/e/leaf.txt", "leaf"},
        {"with space/\xc3\xbc-utf8.txt", "umlaut"},
    };
    PackageFiles made;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        made.append({it.key(), it.value(), {}});
    // The key is built from the files, the program, the command and the time stamp, all that
    // decides what the archive holds. The function that follows makes the archive by running the
    // archiver, and returns an empty array when any step fails.
    const QByteArray archive = PackageFixture::madeOnTheBuildMachine(
        PackageFixture::packageKey(made, {program, command, stamp.toString(Qt::ISODate)}, false),
        [&]() -> QByteArray {
            const QString source = m_base.filePath(QStringLiteral("source"));
            // init() clears the sandbox and the archive but not this folder, so what the previous
            // row left is removed here.
            QDir(source).removeRecursively();
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                const QString path = source + '/' + it.key();
                // The order of the steps below counts: the data is flushed before the time is set,
                // because a write that reached the disk later would replace the stamp with the
                // current time.
                QFile file(path);
                if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly)
                    || file.write(it.value()) != it.value().size() || !file.flush()
                    || !file.setFileTime(stamp, QFileDevice::FileModificationTime))
                    return {};
            }
            QProcess archiver;
            archiver.setWorkingDirectory(source);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The command finds the archive path in this variable, quoted by the shell, so a
            // temporary folder with spaces in its name does no harm.
            environment.insert("ARCHIVE", archivePath());
            environment.insert("LC_ALL", "C.UTF-8");
            archiver.setProcessEnvironment(environment);
            archiver.start("sh", {"-c", command});
            if (!archiver.waitForFinished(60000) || archiver.exitStatus() != QProcess::NormalExit
                || archiver.exitCode() != 0) {
                // The archiver's own message goes to the test log, since the empty result only
                // says that no archive was made.
                qWarning("%s", archiver.readAllStandardError().constData());
                return {};
            }
            return readFile(archivePath());
        });
    QVERIFY2(!archive.isEmpty() && archive != "<missing>", "the archiver made no archive");
    // The bytes may come from a recording, in which case no file lies at this path yet. If the
    // archiver has just run, the same bytes are written once more.
    QVERIFY(writeFile(archivePath(), archive));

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
    // The loop above finds files that are absent or wrong. This count finds the ones too many,
    // which it would not notice.
    int extractedFiles = 0;
    for (QDirIterator it(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++extractedFiles;
    QCOMPARE(extractedFiles, files.size());
    QCOMPARE(QDir(sandbox()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"target"});
}

zip_t *tst_ZipExtract::writeAndOpen(const QList<RawZipEntry> &entries) const
{
    RawZipWriter writer;
    for (const RawZipEntry &entry : entries)
        writer.add(entry);
    if (!writer.writeTo(archivePath()))
        return nullptr;
    // The archive is opened read-only, and a failure gives nullptr without details, as no place
    // for the error code is passed. Callers check the pointer with QVERIFY before use.
    return zip_open(QFile::encodeName(archivePath()).constData(), ZIP_RDONLY, nullptr);
}

// The archive unpacks to the tree (see kindsOf) with the layer, and with Info-ZIP's unzip and
// bsdtar too where they agree.
void tst_ZipExtract::unpacksTo(const QStringList &tree, bool toolsAgree)
{
    // Expects the archive at archivePath() to be written already. The target and the folders of
    // the tools are siblings in the sandbox, so the trees do not mix.
    const QString target = sandbox() + QStringLiteral("/target");
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr), 0);
    // The list is compared as it stands, so rows must give their tree in the sorted order of
    // kindsOf().
    QCOMPARE(kindsOf(target), tree);
#ifndef Q_OS_WIN
    if (toolsAgree) {
        for (const QString &tool : {QStringLiteral("unzip"), QStringLiteral("bsdtar")}) {
            const QString folder = sandbox() + '/' + tool;
            QVERIFY2(extractWithTool(tool, archivePath(), folder), qPrintable(tool));
            QCOMPARE(kindsOf(folder), tree);
        }
    }
#else
    Q_UNUSED(toolsAgree)
#endif
}

void tst_ZipExtract::entryKinds_data()
{
    QTest::addColumn<QList<RawZipEntry>>("entries");
    QTest::addColumn<QList<int>>("kinds");    // as describe_entry tells them
    QTest::addColumn<QStringList>("tree");    // what unpacks: folders with a trailing '/'
    QTest::addColumn<bool>("toolsAgree");     // Info-ZIP unzip and bsdtar make the same tree

    using E = RawZipEntry;
    // Sets host and attributes freely, so that they can contradict the name. The Unix mode sits in
    // the upper 16 bits of the attributes, the DOS attributes in the low byte.
    auto made = [](const QByteArray &name, quint8 host, quint32 attributes, const QByteArray &data = {}) {
        E entry = E::file(name, data);
        entry.hostSystem = host;
        entry.externalAttributes = attributes;
        return entry;
    };
    const int file = ZIP_ENTRY_FILE, folder = ZIP_ENTRY_DIRECTORY, link = ZIP_ENTRY_LINK;

    // Made on Unix: the file type in the mode says what it is, whatever the low byte holds.
    QTest::newRow("file made on Unix with the DOS folder bit")
        << QList<E>{made("f", 3, (0100644u << 16) | 0x10, "x")} << QList<int>{file} << QStringList{"f"} << true;
    // Worked out, 0100755 is 0x81ED, so the attributes are 0x81ED0010. The upper half says regular
    // file and the low byte folder; for host 19 the upper half wins.
    QTest::newRow("program made on OS X with the DOS folder bit")
        << QList<E>{made("TolvaServer1.exe", 19, (0100755u << 16) | 0x10, "x")} << QList<int>{file}
        << QStringList{"TolvaServer1.exe"} << true;
    // No slash at the end of the name, and still a folder: 040 in the mode is the folder type.
    QTest::newRow("folder by its Unix mode alone")
        << QList<E>{made("d", 3, 040755u << 16)} << QList<int>{folder} << QStringList{"d/"} << false;
    // The upper half is 0, so the mode says nothing. The low byte is still not used for a Unix
    // host, and the entry falls back to being a file.
    QTest::newRow("Unix entry without a mode, with the DOS folder bit")
        << QList<E>{made("f", 3, 0x10, "x")} << QList<int>{file} << QStringList{"f"} << true;
    // The slash at the end of the name outweighs the mode, which says regular file.
    QTest::newRow("name ending in a slash with a file's mode")
        << QList<E>{made("d/", 3, 0100644u << 16)} << QList<int>{folder} << QStringList{"d/"} << true;
    QTest::newRow("named pipe made on Unix is a file")
        << QList<E>{made("p", 3, 010644u << 16)} << QList<int>{file} << QStringList{"p"} << false;
    // Recognised as a link and then skipped without an error, so the tree is empty while the
    // extraction returns 0.
    QTest::newRow("link made on Unix")
        << QList<E>{E::unixSymlink("l", "target")} << QList<int>{link} << QStringList{} << false;
    // Made on DOS, OS/2, Windows NTFS and VFAT: the low byte holds DOS attributes.
    const struct { const char *row; quint8 host; } dosHosts[] = {
        {"folder by the DOS bit, made on MS-DOS", 0}, {"folder by the DOS bit, made on OS/2", 6},
        {"folder by the DOS bit, made on Windows NTFS", 10}, {"folder by the DOS bit, made on VFAT", 14},
    };
    for (const auto &host : dosHosts)
        QTest::newRow(host.row) << QList<E>{made("d", host.host, 0x10)} << QList<int>{folder} << QStringList{"d/"} << false;
    // 0120777 is the mode of a link, but host 10 keeps DOS attributes, so only the low byte
    // counts. It holds 0x20, not the folder bit 0x10, which leaves a file.
    QTest::newRow("link bits from Windows make a file")
        << QList<E>{made("l", 10, (0120777u << 16) | 0x20, "x")} << QList<int>{file} << QStringList{"l"} << false;
    // Any other host's attributes mean nothing here: only the name says what it is.
    QTest::newRow("DOS folder bit from an Amiga")
        << QList<E>{made("f", 1, 0x10, "x")} << QList<int>{file} << QStringList{"f"} << true;
    // Windows PowerShell 5: '\\' separators, no attributes at all.
    QTest::newRow("folder and file in backslashes")
        << QList<E>{made("w\\", 0, 0), made("w\\x.txt", 0, 0, "x")} << QList<int>{folder, file}
        << QStringList{"w/", "w/x.txt"} << true;
}

void tst_ZipExtract::entryKinds()
{
    QFETCH(QList<RawZipEntry>, entries);
    QFETCH(QList<int>, kinds);
    QFETCH(QStringList, tree);
    QFETCH(bool, toolsAgree);

    zip_t *archive = writeAndOpen(entries);
    QVERIFY(archive);
    // The buffer must hold the longest name describe_entry() may write, so its size comes from the
    // constant that belongs to that function. It is reused for all entries.
    QByteArray name(ZIP_ENTRY_NAME_CAPACITY, Qt::Uninitialized);
    // Runs over the expected kinds, not over the archive, so a row has to list one kind for each
    // entry.
    for (int i = 0; i < kinds.size(); ++i) {
        zip_entry_description description;
        QCOMPARE(describe_entry(archive, (unsigned long long)i, name.data(), size_t(name.size()), &description), 0);
        QCOMPARE(int(description.kind), kinds.at(i));
    }
    // Closed without saving before unpacksTo() opens the same file by its path. Nothing was
    // changed, so there is nothing to write back.
    zip_discard(archive);

    unpacksTo(tree, toolsAgree);
}

void tst_ZipExtract::entryNames_data()
{
    QTest::addColumn<RawZipEntry>("entry");
    QTest::addColumn<QStringList>("tree");      // where names that are not UTF-8 are read as code page 437
    QTest::addColumn<uint>("readAs");
    QTest::addColumn<QStringList>("treeIn936"); // where they are read as code page 936
    QTest::addColumn<uint>("readAsIn936");
    QTest::addColumn<bool>("toolsAgree");       // Info-ZIP unzip and bsdtar unpack the same tree

    // The same name in two encodings, which the rows below combine with flags and extra fields:
    // three bytes for each Chinese character here, two in the one that follows.
    const QByteArray utf8 = QStringLiteral("存档甲.sav").toUtf8();
    const QByteArray gbk("\xb4\xe6\xb5\xb5\xbc\xd7.sav"); // the same in code page 936
    // What the six bytes before ".sav" become when each is read as one character of code page 437.
    const QString inCp437 = QStringLiteral("┤µ╡╡╝╫.sav");
    const QString chinese = QStringLiteral("存档甲.sav");
    // A Chinese Windows archiver: names in the ANSI code page, made on MS-DOS, archive bit set.
    auto chineseWindows = [](const QByteArray &name) {
        RawZipEntry entry = RawZipEntry::file(name, "x");
        entry.hostSystem = 0;
        entry.externalAttributes = 0x20;
        return entry;
    };
    auto with = [](RawZipEntry entry, quint16 flags, const QByteArray &extra) {
        entry.flags = flags;
        entry.extraField = extra;
        return entry;
    };
    const uint asUtf8 = ZIP_NAME_UTF8, as437 = ZIP_NAME_CP437, as936 = 936;

    QTest::newRow("UTF-8 flag") << with(RawZipEntry::file(utf8, "x"), RawZipEntry::Utf8Flag, {})
                                << QStringList{chinese} << asUtf8 << QStringList{chinese} << asUtf8 << true;
    QTest::newRow("UTF-8 without the flag") << RawZipEntry::file(utf8, "x") << QStringList{chinese} << asUtf8
                                            << QStringList{chinese} << asUtf8 << true;
    // The one stored name gives two expected trees, depending on the system it is unpacked on,
    // because nothing in the entry says which code page it was written in.
    QTest::newRow("code page 936 without the flag") << chineseWindows(gbk) << QStringList{inCp437} << as437
                                                    << QStringList{chinese} << as936 << false;
    // The field carries the name in UTF-8 next to the stored one and settles the matter on every
    // system, so both trees are the same.
    QTest::newRow("Unicode path field") << with(chineseWindows(gbk), 0, RawZipWriter::unicodePathField(gbk, utf8))
                                        << QStringList{chinese} << asUtf8 << QStringList{chinese} << asUtf8 << true;
    // The field holds a CRC-32 of the stored name it belongs to. With a wrong one it counts as
    // left over from a renamed entry and is ignored, and the code page decides again.
    QTest::newRow("Unicode path field of another name")
        << with(chineseWindows(gbk), 0, RawZipWriter::unicodePathField(gbk, utf8, 1, 0x12345678))
        << QStringList{inCp437} << as437 << QStringList{chinese} << as936 << false;
    // Only version 1 of the field is understood. The CRC is right here, so the version alone makes
    // the field be ignored.
    QTest::newRow("Unicode path field of another version")
        << with(chineseWindows(gbk), 0, RawZipWriter::unicodePathField(gbk, utf8, 2))
        << QStringList{inCp437} << as437 << QStringList{chinese} << as936 << false;
    // Version and CRC are right, but the content is not valid UTF-8, so it cannot serve as a name
    // and the stored one is used.
    QTest::newRow("Unicode path field that is not UTF-8")
        << with(chineseWindows(gbk), 0, RawZipWriter::unicodePathField(gbk, "\xff\xfe"))
        << QStringList{inCp437} << as437 << QStringList{chinese} << as936 << false;
    // 0x80 is a character of code page 936, 0x81 the first byte of one that '.' cannot end.
    QTest::newRow("code page 437") << chineseWindows("\x80\x81.txt") << QStringList{QStringLiteral("Çü.txt")}
                                   << as437 << QStringList{QStringLiteral("Çü.txt")} << as437 << false;
    // The second byte of 乗 in code page 936 is '\\', which separates only where it is one.
    QTest::newRow("backslash inside a character") << chineseWindows("\x81\\.txt")
                                                   << QStringList{QStringLiteral("ü/"), QStringLiteral("ü/.txt")}
                                                   << as437 << QStringList{QStringLiteral("乗.txt")} << as936 << false;
}

void tst_ZipExtract::entryNames()
{
    QFETCH(RawZipEntry, entry);
    QFETCH(QStringList, tree);
    QFETCH(uint, readAs);
    QFETCH(QStringList, treeIn936);
    QFETCH(uint, readAsIn936);
    QFETCH(bool, toolsAgree);
#ifdef Q_OS_WIN
    if (readsNamesIn936()) {
        // The expectations for code page 936 take the place of the others, and the checks below
        // stay the same. Rows with equal trees run under any Windows code page; the others are
        // skipped unless it is 936.
        tree = treeIn936;
        readAs = readAsIn936;
    } else if (tree != treeIn936) {
        QSKIP("the ANSI code page is not 936 (the Windows tests run with LC_ALL=zh_CN.UTF-8 under wine)");
    }
#else
    Q_UNUSED(treeIn936)
    Q_UNUSED(readAsIn936)
#endif

    RawZipWriter writer;
    writer.add(entry);
    QVERIFY(writer.writeTo(archivePath()));
    zip_t *archive = zip_open(QFile::encodeName(archivePath()).constData(), ZIP_RDONLY, nullptr);
    QVERIFY(archive);
    QByteArray name(ZIP_ENTRY_NAME_CAPACITY, Qt::Uninitialized);
    zip_entry_description description;
    QCOMPARE(describe_entry(archive, 0, name.data(), size_t(name.size()), &description), 0);
    zip_discard(archive);
    // The last row of the tree is the entry itself, after the folders above it, so rows must keep
    // that order. For "ü/" and "ü/.txt" the description has to say "ü/.txt", with the backslash
    // already turned into a slash.
    QCOMPARE(QString::fromUtf8(name.constData()), tree.last());
    QCOMPARE(uint(description.name_read_as), readAs);

    unpacksTo(tree, toolsAgree);
}

void tst_ZipExtract::decodeEntryName_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<uint>("codePage");
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("readAs");

    QByteArray upperHalf;
    // The counter is an int because a variable of one byte would wrap after 0xff and the loop
    // would not end. It yields 128 bytes, each of which has its own character in the expected
    // text.
    for (int byte = 0x80; byte <= 0xff; ++byte)
        upperHalf += char(byte);
    const uint asUtf8 = ZIP_NAME_UTF8, as437 = ZIP_NAME_CP437, as936 = 936;

    QTest::newRow("UTF-8 whatever the code page") << QStringLiteral("存档甲.sav").toUtf8() << as437
                                                  << QStringLiteral("存档甲.sav") << asUtf8;
    // Plain ASCII is valid UTF-8 too, so it is reported as UTF-8 even though code page 437 would
    // read it the same way.
    QTest::newRow("ASCII") << QByteArray("data/a.txt") << as437 << QStringLiteral("data/a.txt") << asUtf8;
    QTest::newRow("the upper half of code page 437")
        << upperHalf << as437
        << QStringLiteral("ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                          "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0")
        << as437;
    // What a lax reader of UTF-8 would take for '/', for a surrogate, and for a code point past U+10FFFF.
    QTest::newRow("overlong slash is not UTF-8") << QByteArray("a\xc0\xaf" "b") << as437
                                                 << QStringLiteral("a└»b") << as437;
    // The three bytes would decode to U+D800, which is half of a surrogate pair and no character.
    // They are read one by one instead, giving three characters.
    QTest::newRow("surrogate is not UTF-8") << QByteArray("\xed\xa0\x80") << as437 << QStringLiteral("φáÇ") << as437;
    // One step beyond the end of Unicode: the four bytes would decode to U+110000.
    QTest::newRow("past U+10FFFF is not UTF-8") << QByteArray("\xf4\x90\x80\x80") << as437
                                                << QStringLiteral("⌠ÉÇÇ") << as437;
    // The lead byte announces three bytes and only two are there. A decoder that trusted it would
    // read past the end of the stored name.
    QTest::newRow("cut short is not UTF-8") << QByteArray("\xe5\xad") << as437 << QStringLiteral("σ¡") << as437;
    // Each 0xB0 becomes U+2591, three bytes long, so 300 bytes grow to 900. This fills the buffer
    // of 3 * 300 + 1 in decodeEntryName() to the last byte.
    QTest::newRow("three bytes of UTF-8 for each stored one") << QByteArray(300, '\xb0') << as437
                                                               << QString(300, QChar(0x2591)) << as437;
    QTest::newRow("the system's code page, not UTF-8")
        << QByteArray("\x80\x81.txt") << uint(ZIP_NAME_SYSTEM_CODE_PAGE) << QStringLiteral("Çü.txt") << as437;
#ifdef Q_OS_WIN
    QTest::newRow("code page 936") << QByteArray("\xb4\xe6\xb5\xb5\xbc\xd7.sav") << as936
                                   << QStringLiteral("存档甲.sav") << as936;
    // 0x81 begins a pair in code page 936, but '.' cannot be its second byte. The whole name then
    // falls back to code page 437 rather than losing a character.
    QTest::newRow("not a name of code page 936 reads as 437") << QByteArray("\x81.txt") << as936
                                                               << QStringLiteral("ü.txt") << as437;
#else
    // Outside Windows no other code page is known.
    QTest::newRow("code page 936 reads as 437") << QByteArray("\xb4\xe6\xb5\xb5\xbc\xd7.sav") << as936
                                                << QStringLiteral("┤µ╡╡╝╫.sav") << as437;
#endif
}

void tst_ZipExtract::decodeEntryName()
{
    QFETCH(QByteArray, stored);
    QFETCH(uint, codePage);
    QFETCH(QString, name);
    QFETCH(uint, readAs);

    // Room for the largest growth, three bytes for each stored one, and the closing zero. The
    // stars make a forgotten terminator visible, since the measured length would then run on past
    // the returned one.
    QByteArray decoded(3 * stored.size() + 1, '*');
    unsigned readAsNow = 0;
    const size_t length = decode_entry_name(stored.constData(), size_t(stored.size()), codePage, decoded.data(),
                                            size_t(decoded.size()), &readAsNow);
    QCOMPARE(length, size_t(qstrlen(decoded.constData())));
    QCOMPARE(QString::fromUtf8(decoded.constData()), name);
    QCOMPARE(uint(readAsNow), readAs);
    // Whatever the stored bytes were, the result has to be valid UTF-8, because later steps rely
    // on that when they check names and build paths.
    QVERIFY(is_valid_utf8(decoded.constData(), length));
}

void tst_ZipExtract::nameRules_data()
{
    QTest::addColumn<QByteArray>("name");       // decoded and cleaned, as the layer checks it
    QTest::addColumn<int>("elsewhere");         // the fault by the rules of POSIX systems
    QTest::addColumn<int>("onWindows");         // and by those of Windows
    QTest::addColumn<QByteArray>("problem");    // the character or name a fault lies in

    // Kept as int because the table's columns are int; the test casts the results of
    // check_entry_name() the same way.
    const int accepted = ZIP_NAME_ACCEPTED, control = ZIP_NAME_CONTROL_CHARACTER;
    const int forbidden = ZIP_NAME_FORBIDDEN_CHARACTER, device = ZIP_NAME_DEVICE;
    const int dots = ZIP_NAME_DOTS_AND_SPACES;
    auto row = [](const char *tag, const QByteArray &name, int elsewhere, int onWindows, const QByteArray &problem) {
        QTest::newRow(tag) << name << elsewhere << onWindows << problem;
    };

    row("plain", "data/readme.txt", accepted, accepted, {});
    row("Chinese", QStringLiteral("存档/存档甲.sav").toUtf8(), accepted, accepted, {});
    // U+00A0 is the first character after the C1 range, so this row marks its upper edge. The
    // literal is split because "\xa0b" would be read as one longer escape.
    row("no-break space is a character", "a\xc2\xa0" "b", accepted, accepted, {});
    row("names that start with dots", "..a/.b/c..d", accepted, accepted, {});
    // Windows drops them when it opens the name: one file with the name without them.
    row("a name ending in dots and spaces", "data/readme.txt. .", accepted, accepted, {});

    // Everywhere: what shows something else than the name in a listing or a log.
    row("line break", "a\nb", control, control, "\n");
    row("escape", "d\x1b[2J/x", control, control, "\x1b");
    row("delete", "a\x7f", control, control, "\x7f");
    // Both bytes of the sequence are expected as the problem, so the reported length counts bytes,
    // not characters. Cutting out one byte would leave broken UTF-8 in a message.
    row("C1 control character U+0085", "data/a\xc2\x85" "b", control, control, "\xc2\x85");
    row("C1 control character U+0080", "\xc2\x80", control, control, "\xc2\x80");
    row("C1 control character U+009F", "x\xc2\x9f", control, control, "\xc2\x9f");

    // What Windows forbids in file names; ':' opens a stream of another file.
    row("a colon writes a stream", "readme.txt:hidden", accepted, forbidden, ":");
    // Only the colon is reported, although the name also looks like a path from the root of a
    // drive. Forbidding the colon covers both uses.
    row("a drive in a name", "C:/Windows/system32/x.dll", accepted, forbidden, ":");
    for (const char *c : {"<", ">", "\"", "|", "?", "*"})
        row(qPrintable(QStringLiteral("the character %1").arg(QLatin1String(c))), QByteArray("data/a") + c + "b.txt",
            accepted, forbidden, c);

    // The names Windows opens as devices, as any component, in any case, with any extension.
    for (const char *name : {"CON", "prn", "Aux", "nul", "COM1", "com9", "LPT1", "lpt9", "COM0", "LPT0",
                             "CONIN$", "conout$"})
        row(qPrintable(QStringLiteral("the device %1").arg(QLatin1String(name))), name, accepted, device, name);
    // The whole component is the problem, extension included, because that is what a reader has to
    // find in the archive.
    row("a device with an extension", "data/nul.txt", accepted, device, "nul.txt");
    row("a device with two extensions", "NUL.tar.gz", accepted, device, "NUL.tar.gz");
    // Devices are looked for in each component, not just the last one. Only the component at fault
    // is reported, without the path around it.
    row("a device as a folder", "data/aux/x.txt", accepted, device, "aux");
    // Backslashes separate components in this check as well. If they did not, "con" would go
    // unnoticed inside one long name.
    row("a device in backslashes", "data\\con\\x.txt", accepted, device, "con");
    row("a device ending in a dot", "prn.", accepted, device, "prn.");
    // Windows drops spaces at the end when it opens a name, so this one would still reach the
    // device. The reported problem keeps the spaces as they are stored.
    row("a device ending in spaces", "COM1  ", accepted, device, "COM1  ");
    row("a device, spaces before its extension", "nul .txt", accepted, device, "nul .txt");
    // The bytes are U+00B9, the superscript 1, which Windows takes for a digit in port names. The
    // similar row "LPT\xc2\xb4" below holds an accent instead and is accepted.
    row("a port with a superscript digit", "LPT\xc2\xb9", accepted, device, "LPT\xc2\xb9");
    row("a port with a superscript 3", "com\xc2\xb3.log", accepted, device, "com\xc2\xb3.log");
    // Names that only look like them.
    for (const char *name : {"COM10", "LPT", "COMX", "console.txt", "nullable", "auxiliary/x", "xnul.txt", "CON_",
                             "data.nul", "a.con.txt", "LPT\xc2\xb4"})
        row(qPrintable(QStringLiteral("not a device: %1").arg(QString::fromUtf8(name))), name, accepted, accepted, {});

    // Nothing at all once Windows has dropped the dots and spaces that end a name.
    row("three dots", ".../x", accepted, dots, "...");
    // A middle component of one space: Windows would be left with an empty name there, while other
    // systems take it as it is.
    row("a space", "data/ /x", accepted, dots, " ");
    row("dots and spaces", "data/. ./x", accepted, dots, ". .");
}

// A name is held to the rules of the system it is unpacked on: a control character nowhere; on
// Windows none of the characters it forbids and no device. Both rule sets run on every system,
// and the extraction refuses by this system's before it writes anything for the entry.
void tst_ZipExtract::nameRules()
{
    QFETCH(QByteArray, name);
    QFETCH(int, elsewhere);
    QFETCH(int, onWindows);
    QFETCH(QByteArray, problem);

    zip_name_problem found;
    // Both rule sets are called by name, so each system also tests the rules of the other. The
    // place of the problem is checked only where there is a fault, as it means nothing for an
    // accepted name.
    QCOMPARE(int(check_entry_name(name.constData(), size_t(name.size()), ZIP_NAME_RULES_POSIX, &found)), elsewhere);
    QCOMPARE(int(found.fault), elsewhere);
    if (elsewhere != ZIP_NAME_ACCEPTED)
        QCOMPARE(name.mid(int(found.at), int(found.length)), problem);
    QCOMPARE(int(check_entry_name(name.constData(), size_t(name.size()), ZIP_NAME_RULES_WINDOWS, &found)), onWindows);
    if (onWindows != ZIP_NAME_ACCEPTED)
        QCOMPARE(name.mid(int(found.at), int(found.length)), problem);
#ifdef Q_OS_WIN
    const int here = onWindows;
#else
    const int here = elsewhere;
#endif
    // Without a place for the details the check must still work, and the system's own rules must
    // agree with the set that was picked above.
    QCOMPARE(int(check_entry_name(name.constData(), size_t(name.size()), ZIP_NAME_RULES_SYSTEM, nullptr)), here);

    // Unpacked: refused as the entry is reached, the entries before it written.
    RawZipWriter writer;
    writer.add(RawZipEntry::file("before", "1"));
    writer.add(RawZipEntry::file(name, "x"));
    writer.add(RawZipEntry::file("after", "2"));
    QVERIFY(writer.writeTo(archivePath()));
    const QString target = sandbox() + QStringLiteral("/target");
    // The expected result follows from the same verdict, which ties the extraction to the rules
    // just checked: 0 for an accepted name, -2 for a refused one.
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(), target.toUtf8().constData(), nullptr,
                                   nullptr),
             here == ZIP_NAME_ACCEPTED ? 0 : -2);
    // Files are counted rather than compared by name, because Windows may store a name without its
    // final dots and spaces. All three are there, or "before" alone.
    int files = 0;
    for (QDirIterator it(target, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();
         it.next())
        ++files;
    QCOMPARE(files, here == ZIP_NAME_ACCEPTED ? 3 : 1);
}

void tst_ZipExtract::failureNamesTheEntry_data()
{
    QTest::addColumn<QList<RawZipEntry>>("entries");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("index");        // of the entry that failed
    QTest::addColumn<QString>("name");     // its name as far as it was read
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("systemError"); // whether a call of the system failed there
    QTest::addColumn<QString>("report");   // how the support log begins to say it

    using E = RawZipEntry;
    E damaged = E::file("data/damaged.bin", "payload", E::Deflated);
    // Flipping one bit guarantees a CRC that differs from the right one, whatever the data is.
    damaged.crc = RawZipWriter::crc32(damaged.data) ^ 1u;
    E bzip2 = E::file("data/packed.bz2", "payload");
    bzip2.method = 12;
    QTest::newRow("damaged data")
        << QList<E>{E::file("a", "1"), damaged} << -19 << 1 << "data/damaged.bin" << int(ZIP_STEP_DATA) << false
        << "entry 1, \"data/damaged.bin\": damaged data (not the size or the CRC-32 the entry declares)";
    QTest::newRow("a method that is not supported")
        << QList<E>{bzip2} << -19 << 0 << "data/packed.bz2" << int(ZIP_STEP_METHOD) << false
        << "entry 0, \"data/packed.bz2\": a compression method or an encryption that is not supported";
    // What the system refuses while unpacking, in its own words.
    QTest::newRow("a file where a folder must be made")
        << QList<E>{E::file("a", "1"), E::file("a/b/c", "2")} << -23 << 1 << "a/b/c" << int(ZIP_STEP_FOLDER) << true
        << "entry 1, \"a/b/c\": cannot make its folder (";
    QTest::newRow("a folder where a file is written")
        << QList<E>{E::directory("d/"), E::file("d", "2")} << -19 << 1 << "d" << int(ZIP_STEP_CREATE) << true
        << "entry 1, \"d\": cannot create the file (";
    // The expected name has lost its "./": it is recorded after cleaning. The line break stays in
    // it as it is, and the report names it by its code point.
    QTest::newRow("a control character")
        << QList<E>{E::file("a", "1"), E::file("./x/new\nline", "2")} << -2 << 1 << "x/new\nline"
        << int(ZIP_STEP_NAME) << false << "entry 1, \"x/new\nline\": a control character in its name (U+000A)";
    // An empty name has a step of its own, so the report can say so instead of printing two quotes
    // without a reason.
    QTest::newRow("an empty name") << QList<E>{E::file("", "1")} << -2 << 0 << QString() << int(ZIP_STEP_EMPTY_NAME)
                                   << false << "entry 0, \"\": an empty name";
#ifdef Q_OS_WIN
    QTest::newRow("a stream of another file")
        << QList<E>{E::file("readme.txt:hidden", "1")} << -2 << 0 << "readme.txt:hidden" << int(ZIP_STEP_NAME) << false
        << "entry 0, \"readme.txt:hidden\": a character Windows does not take in a file name (':')";
    // The backslash is already a slash in the recorded name, and the bracket holds the one
    // component at fault.
    QTest::newRow("a device")
        << QList<E>{E::file("saves\\NUL.sav", "1")} << -2 << 0 << "saves/NUL.sav" << int(ZIP_STEP_NAME) << false
        << "entry 0, \"saves/NUL.sav\": a name Windows keeps for a device (\"NUL.sav\")";
#endif
}

// The extraction records the entry that failed and how, which the support log names.
void tst_ZipExtract::failureNamesTheEntry()
{
    QFETCH(QList<RawZipEntry>, entries);
    QFETCH(int, result);
    QFETCH(int, index);
    QFETCH(QString, name);
    QFETCH(int, step);
    QFETCH(bool, systemError);
    QFETCH(QString, report);

    zip_t *archive = writeAndOpen(entries);
    QVERIFY(archive);
    const QByteArray folder = (sandbox() + QStringLiteral("/target")).toUtf8();
    // The extraction draws entry numbers through claimInOrder(), and starting from 0 in order
    // makes the first bad entry the one that is reported.
    long long next = 0;
    zip_extract_failure failure;
    // Must come before the extraction, which fills the structure in, and before the release, which
    // must not meet fields without a value.
    extract_failure_init(&failure);
    QCOMPARE(extract_claimed_with_progress(archive, folder.constData(), claimInOrder, &next, nullptr, nullptr, nullptr,
                                           &failure),
             result);
    // The report is built, and the fields are compared, before extract_failure_release(); after it
    // the name must not be read any more.
    const QString reported = EntryReport::failure(failure);
    QCOMPARE(failure.index, (long long)index);
    QCOMPARE(QString::fromUtf8(failure.name ? failure.name : ""), name);
    QCOMPARE(int(failure.step), step);
    QCOMPARE(failure.system_error != 0, systemError);
    extract_failure_release(&failure);
    QVERIFY2(reported.startsWith(report), qPrintable(reported));
    // A closing bracket belongs to the system's message or to a detail such as "(U+000A)". For the
    // other rows this makes sure that no empty or stray system message was added.
    QCOMPARE(reported.endsWith(QLatin1Char(')')), systemError || report.endsWith(QLatin1Char(')')));
}

void tst_ZipExtract::unixModes()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no execute bits");
#else
    using E = RawZipEntry;
    // Defaults make a Unix file with one byte of content, so most cases need only a name and a
    // mode.
    auto withMode = [](const QByteArray &name, quint32 mode, quint8 host = 3, const QByteArray &data = "x") {
        E entry = E::file(name, data);
        entry.hostSystem = host;
        // For host 0 the mode is written all the same, with the archive bit in the low byte:
        // 0100755 becomes 0x81ED0020. The extraction must ignore the mode there, hence 0644 and
        // not 0755 for that case.
        entry.externalAttributes = (mode << 16) | (host == 0 ? 0x20 : 0);
        return entry;
    };
    // Execute bits of the entry's mode, and read and write for the owner, read for the others:
    // never setuid, setgid, sticky, nor write for anyone else, whatever the umask allows.
    const struct { E entry; int mode; } cases[] = {
        {withMode("bin/program", 0100755), 0755},
        {withMode("bin/setuid", 0104755), 0755},
        {withMode("bin/setgid-sticky", 0103775), 0755},
        {withMode("bin/everyone-writes", 0100777), 0755},
        {withMode("bin/owner-runs", 0100700), 0744},
        {withMode("data/private", 0100600), 0644},
        {withMode("data/plain", 0100644), 0644},
        {withMode("data/from-windows", 0100755, 0), 0644},
        {withMode("data/twice", 0100644, 3, "first"), -1},
        {withMode("data/twice", 0100755, 3, "second"), 0755},
    };
    RawZipWriter writer;
    for (const auto &c : cases)
        writer.add(c.entry);
    // A folder whose mode lets everyone write; it is still expected as 0755 below.
    writer.add(withMode("open/", 040777, 3, {}));
    QVERIFY(writer.writeTo(archivePath()));

    // With the usual mask 022 the system itself would take away write permission for others and
    // hide a mode that is too wide. With 0 the bits on disk are the ones the extraction asked for.
    const ProcessUmask anything(0);
    const QString target = sandbox() + QStringLiteral("/target");
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr), 0);
    // The expected modes are 0644 plus the entry's execute bits: 0100700 keeps 0100 and gives
    // 0744, and 0103775 keeps 0111 and gives 0755. The value -1 marks the first of two entries
    // with one name, whose mode the second replaces.
    for (const auto &c : cases) {
        if (c.mode >= 0)
            QCOMPARE(permissionsOf(target + '/' + c.entry.name), c.mode);
    }
    QCOMPARE(readFile(target + "/data/twice"), QByteArray("second"));
    // The empty name stands for the target folder itself. Neither it nor "bin" has an entry in the
    // archive, so this covers folders made on the way as well.
    for (const QString &folder : {QStringLiteral("open"), QStringLiteral("bin"), QString()})
        QCOMPARE(permissionsOf(target + '/' + folder), 0755);

    // Who runs what: Info-ZIP unzip and bsdtar agree on the execute bits.
    for (const QString &tool : {QStringLiteral("unzip"), QStringLiteral("bsdtar")}) {
        const QString folder = sandbox() + '/' + tool;
        QVERIFY2(extractWithTool(tool, archivePath(), folder), qPrintable(tool));
        for (const auto &c : cases) {
            const QString name = QString::fromLatin1(c.entry.name);
            // Masked down to the three execute bits, as the read and write bits are this layer's
            // own rule and the tools follow the stored mode there.
            QCOMPARE(permissionsOf(folder + '/' + name) & 0111, permissionsOf(target + '/' + name) & 0111);
        }
    }
#endif
}

// A name is measured in the units of the system: 255 UTF-16 units on Windows, 255 bytes
// elsewhere, where 255 Chinese characters take 765.
void tst_ZipExtract::nameOf255ChineseCharacters()
{
    if (runsUnderWine())
        QSKIP("under wine a name is a Linux name, of at most 255 bytes");
    // One character, three bytes in UTF-8 and one UTF-16 unit, repeated to sit exactly on the
    // limit of 255 when counted in units and far beyond it in bytes.
    const QByteArray name = QStringLiteral("档").toUtf8().repeated(255);
    RawZipWriter writer;
    writer.add(RawZipEntry::file(name, "z"));
    QVERIFY(writer.writeTo(archivePath()));
    const QString target = sandbox() + QStringLiteral("/target");
#ifdef Q_OS_WIN
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(), target.toUtf8().constData(),
                                   nullptr, nullptr), 0);
    QCOMPARE(kindsOf(target), QStringList{QString::fromUtf8(name)});
#else
    QCOMPARE(extract_zip_to_folder(QFile::encodeName(archivePath()).constData(),
                                   QFile::encodeName(target).constData(), nullptr, nullptr), -2);
    // The name is refused before the first folder is made, so the target does not exist.
    QVERIFY(!QFileInfo::exists(target));
#endif
}

void tst_ZipExtract::foldersMadeOnce_data()
{
    // The row for a target that exists uses exactly "target", the name for which foldersMadeOnce()
    // makes the folder beforehand.
    QTest::addColumn<QString>("target"); // relative to the sandbox
    QTest::addColumn<bool>("again");     // unpacked a second time over the first
    QTest::addColumn<int>("requests");

    // Six folders, and the target folder once.
    QTest::newRow("target folder there") << "target" << false << 7;
    // The second run asks as often as the first, since it starts with nothing remembered. A folder
    // that exists already costs one request, the same as a new one.
    QTest::newRow("the tree there already") << "target" << true << 7;
    // The target's parent is asked for after the target, then the target again.
    QTest::newRow("target and its parent missing") << "new/target" << false << 9;
}

void tst_ZipExtract::foldersMadeOnce()
{
    QFETCH(QString, target);
    QFETCH(bool, again);
    QFETCH(int, requests);

    RawZipWriter writer;
    // "a/b/c" is needed three times, the last time after other folders have come between.
    // Remembering just the previous folder would ask for it again and raise the count.
    for (const char *name : {"a/b/c/1", "a/b/c/2", "a/b/d/3", "a/e/4", "f/5", "6", "a/b/c/7"})
        writer.add(RawZipEntry::file(name, name, RawZipEntry::Deflated));
    // A folder entry for a folder that the files above have already brought about: it must not add
    // a request.
    writer.add(RawZipEntry::directory("a/b/"));
    QVERIFY(writer.writeTo(archivePath()));
    const QByteArray folder = QFile::encodeName(sandbox() + '/' + target);
    // Sets up the condition of the first two rows. For "new/target" nothing is made, so that the
    // extraction has to find both levels absent.
    if (target == QLatin1String("target"))
        QVERIFY(QDir().mkpath(sandbox() + '/' + target));

    // Counts down, so that run 1 is the last one in either case and the only one whose requests
    // are compared.
    for (int run = again ? 2 : 1; run > 0; --run) {
        zip_t *archive = zip_open(QFile::encodeName(archivePath()).constData(), ZIP_RDONLY, nullptr);
        QVERIFY(archive);
        // Made anew for each run, as is the counter of claimed entries. A set kept from the first
        // run would leave the second with nothing to ask for.
        zip_made_folders *folders = made_folders_new();
        long long next = 0;
        QCOMPARE(extract_claimed_with_progress(archive, folder.constData(), claimInOrder, &next, folders,
                                               nullptr, nullptr, nullptr),
                 0);
        // Read before the set is freed, and kept for the comparison that follows.
        const unsigned long long made = made_folders_requests(folders);
        made_folders_free(folders);
        if (run == 1)
            QCOMPARE(int(made), requests);
    }
    // The tree has to be complete as well: a folder wrongly taken for made would lower the count
    // and lose the files in it.
    QCOMPARE(kindsOf(QString::fromUtf8(folder)),
             QStringList({"6", "a/", "a/b/", "a/b/c/", "a/b/c/1", "a/b/c/2", "a/b/c/7", "a/b/d/", "a/b/d/3", "a/e/",
                          "a/e/4", "f/", "f/5"}));
}

// Supplies main() with a QCoreApplication and no window system, so the tests run on a machine
// without a display.
QTEST_GUILESS_MAIN(tst_ZipExtract)
#include "tst_zipextract.moc"
