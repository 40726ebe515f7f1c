#include "install/installfolders.h"

#include "messagecapture.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace InstallFolders;

namespace {

// Every file below folder, hidden ones included, as sorted relative paths.
QStringList treeOf(const QString &folder)
{
    QStringList files;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files += root.relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class tst_InstallFolders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void collectFilesListsVisibleFilesDepthFirst();
    void collectFilesOfMissingFolder();
    void removeDirectory_data();
    void removeDirectory();
    void moveDirectory_data();
    void moveDirectory();
    void moveDirectoryKeepsFileThatCannotMove();
    void moveDirectoryAcceptsAnySpellingOfTheSource_data();
    void moveDirectoryAcceptsAnySpellingOfTheSource();
    void moveDirectoryLeavesLinkedFolderAlone();
    void folderNamedLikeShortcutIsMovedAsFolder();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    QString installFolder;
    QString movedFolder;
};

void tst_InstallFolders::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    installFolder = sandbox->filePath(QStringLiteral("Tolva"));
    movedFolder = sandbox->filePath(QStringLiteral("tmp/Tolva"));
}

void tst_InstallFolders::collectFilesListsVisibleFilesDepthFirst()
{
    for (const char *name : { "B.txt", "a.txt", "c/z.txt", "c/D/e.txt", ".hidden", "c/.hidden/x" })
        QVERIFY(writeFile(installFolder + '/' + QLatin1String(name), name));
    QDir().mkpath(installFolder + QStringLiteral("/empty"));

    const QStringList expected = {
        installFolder + QStringLiteral("/a.txt"),
        installFolder + QStringLiteral("/B.txt"),
        installFolder + QStringLiteral("/c/D/e.txt"),
        installFolder + QStringLiteral("/c/z.txt"),
    };
    QCOMPARE(collectFiles(installFolder), expected);
}

void tst_InstallFolders::collectFilesOfMissingFolder()
{
    QVERIFY(collectFiles(installFolder).isEmpty());
}

void tst_InstallFolders::removeDirectory_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QStringList>("expectedLeft");

    QTest::newRow("nested") << QStringList{ "a", "b/c", "b/d/e" } << true << QStringList{};
    QTest::newRow("hidden file survives")
            << QStringList{ "a", "b/.hidden", "b/c" } << false << QStringList{ "b/.hidden" };
}

void tst_InstallFolders::removeDirectory()
{
    QFETCH(QStringList, files);
    QFETCH(bool, expectedResult);
    QFETCH(QStringList, expectedLeft);

    for (const QString &file : files)
        QVERIFY(writeFile(installFolder + '/' + file, file.toUtf8()));

    QCOMPARE(InstallFolders::removeDirectory(installFolder), expectedResult);
    QCOMPARE(QFileInfo::exists(installFolder), !expectedResult);
    if (!expectedResult)
        QCOMPARE(treeOf(installFolder), expectedLeft);
}

void tst_InstallFolders::moveDirectory_data()
{
    QTest::addColumn<QStringList>("installed");      // relative paths; contents are the paths
    QTest::addColumn<QStringList>("earlierMoved");   // already aside from an earlier run
    QTest::addColumn<QStringList>("expectedMoved");  // relative path : contents
    QTest::addColumn<QStringList>("expectedLeft");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<bool>("expectedResult");

    QTest::newRow("first installation")
            << QStringList{} << QStringList{} << QStringList{} << QStringList{} << QStringList{}
            << true;
    QTest::newRow("sub-folders")
            << QStringList{ "TolvaServer1.exe", "data/b.dat", "data/deep/c.dat", "Z.txt" }
            << QStringList{}
            << QStringList{ "TolvaServer1.exe:TolvaServer1.exe", "Z.txt:Z.txt", "data/b.dat:data/b.dat",
                            "data/deep/c.dat:data/deep/c.dat" }
            << QStringList{} << QStringList{ "true", "true", "true", "true" } << true;
    QTest::newRow("hidden file stays")
            << QStringList{ "a.exe", ".config", "sub/.keep", "sub/b.exe" } << QStringList{}
            << QStringList{ "a.exe:a.exe", "sub/b.exe:sub/b.exe" }
            << QStringList{ ".config", "sub/.keep" } << QStringList{ "true", "true" } << false;
    QTest::newRow("earlier run replaced, other files there stay")
            << QStringList{ "a.exe", "sub/b.exe" } << QStringList{ "a.exe", "other.txt" }
            << QStringList{ "a.exe:a.exe", "other.txt:earlier", "sub/b.exe:sub/b.exe" }
            << QStringList{} << QStringList{ "true", "true" } << true;
}

void tst_InstallFolders::moveDirectory()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, earlierMoved);
    QFETCH(QStringList, expectedMoved);
    QFETCH(QStringList, expectedLeft);
    QFETCH(QStringList, expectedLog);
    QFETCH(bool, expectedResult);

    for (const QString &file : installed)
        QVERIFY(writeFile(installFolder + '/' + file, file.toUtf8()));
    for (const QString &file : earlierMoved)
        QVERIFY(writeFile(movedFolder + '/' + file, "earlier"));

    MessageCapture log;
    QCOMPARE(InstallFolders::moveDirectory(QDir::toNativeSeparators(installFolder),
                                           QDir::toNativeSeparators(movedFolder)),
             expectedResult);
    QCOMPARE(log.debugLines(), expectedLog);

    QStringList moved;
    for (const QString &file : treeOf(movedFolder))
        moved += file + ':' + QString::fromUtf8(readFile(movedFolder + '/' + file));
    QCOMPARE(moved, expectedMoved);
    QCOMPARE(treeOf(installFolder), expectedLeft);
    QCOMPARE(QFileInfo::exists(installFolder), !expectedLeft.isEmpty());
}

void tst_InstallFolders::moveDirectoryKeepsFileThatCannotMove()
{
    // A folder stands where two of the files should go, so those moves fail.
    QVERIFY(writeFile(installFolder + QStringLiteral("/a.exe"), "a"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/sub/blocked.dll"), "blocked"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/sub/c.exe"), "c"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/z.exe"), "z"));
    QVERIFY(writeFile(movedFolder + QStringLiteral("/sub/blocked.dll/inside"), "in the way"));
    QVERIFY(QDir().mkpath(movedFolder + QStringLiteral("/z.exe")));

    MessageCapture log;
    QVERIFY(!InstallFolders::moveDirectory(installFolder, movedFolder));

    QCOMPARE(log.debugLines(), (QStringList{ "true", "false", "true", "false" }));
    QCOMPARE(treeOf(installFolder), (QStringList{ "sub/blocked.dll", "z.exe" }));
    QCOMPARE(readFile(installFolder + QStringLiteral("/sub/blocked.dll")), QByteArray("blocked"));
    QCOMPARE(readFile(installFolder + QStringLiteral("/z.exe")), QByteArray("z"));
    QCOMPARE(treeOf(movedFolder), (QStringList{ "a.exe", "sub/blocked.dll/inside", "sub/c.exe" }));
    QVERIFY(QFileInfo(movedFolder + QStringLiteral("/z.exe")).isDir());
}

void tst_InstallFolders::moveDirectoryAcceptsAnySpellingOfTheSource_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("plain") << QString();
    QTest::newRow("trailing separator") << QStringLiteral("/");
    QTest::newRow("doubled separator") << QStringLiteral("//");
    QTest::newRow("dot component") << QStringLiteral("/.");
}

void tst_InstallFolders::moveDirectoryAcceptsAnySpellingOfTheSource()
{
    QFETCH(QString, suffix);
    QVERIFY(writeFile(installFolder + QStringLiteral("/a.exe"), "a"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/sub/b.exe"), "b"));

    MessageCapture log;
    QVERIFY(InstallFolders::moveDirectory(installFolder + suffix, movedFolder));
    QCOMPARE(log.debugLines(), (QStringList{ "true", "true" }));
    QCOMPARE(treeOf(movedFolder), (QStringList{ "a.exe", "sub/b.exe" }));
    QVERIFY(!QFileInfo::exists(installFolder));
}

void tst_InstallFolders::moveDirectoryLeavesLinkedFolderAlone()
{
    const QString outside = sandbox->filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside + QStringLiteral("/precious.txt"), "precious"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/a.exe"), "a"));
    // A symbolic link, or on Windows a shell link, which the framework knows by its suffix.
    QVERIFY(QFile::link(outside, installFolder + QStringLiteral("/linked.lnk")));

    MessageCapture log;
    QVERIFY(InstallFolders::moveDirectory(installFolder, movedFolder));

    QCOMPARE(readFile(outside + QStringLiteral("/precious.txt")), QByteArray("precious"));
    QCOMPARE(log.debugLines(), (QStringList{ "true", "true" }));
    const QFileInfo movedLink(movedFolder + QStringLiteral("/linked.lnk"));
    QVERIFY(movedLink.isSymLink());
    QCOMPARE(movedLink.symLinkTarget(), outside);
    QVERIFY(!QFileInfo::exists(installFolder));
}

// A folder whose name ends in ".lnk" is a folder like any other. Windows builds of the
// framework list the root of the drive in place of such a folder, so nothing here walks
// into it recursively through the framework.
void tst_InstallFolders::folderNamedLikeShortcutIsMovedAsFolder()
{
    QVERIFY(writeFile(installFolder + QStringLiteral("/a.exe"), "a"));
    QVERIFY(writeFile(installFolder + QStringLiteral("/docs.lnk/notes.txt"), "notes"));
    // A listing that strays must fail here, before anything is moved.
    QCOMPARE(collectFiles(installFolder),
             (QStringList{ installFolder + QStringLiteral("/a.exe"),
                           installFolder + QStringLiteral("/docs.lnk/notes.txt") }));

    MessageCapture log;
    QVERIFY(InstallFolders::moveDirectory(installFolder, movedFolder));

    QCOMPARE(log.debugLines(), (QStringList{ "true", "true" }));
    QCOMPARE(readFile(movedFolder + QStringLiteral("/a.exe")), QByteArray("a"));
    QCOMPARE(readFile(movedFolder + QStringLiteral("/docs.lnk/notes.txt")), QByteArray("notes"));
    QVERIFY(!QFileInfo::exists(installFolder));
}

QTEST_GUILESS_MAIN(tst_InstallFolders)
#include "tst_installfolders.moc"
