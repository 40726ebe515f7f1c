/*
 * Checks that createShortcut() leaves exactly one link in a desktop folder, pointing at the
 * requested program, whatever link stood at that path before. Each data row works in its own
 * temporary sandbox: it sets up the target and an optional old link, makes the call and then
 * inspects the folder. A separate test covers a real folder that occupies the link's path and must
 * survive with its contents.
 */
#include "install/shortcut.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

} // namespace

class tst_Shortcut : public QObject
{
    Q_OBJECT

private slots:
    void createShortcut_data();
    void createShortcut();
    void folderOfThatNameStays();

private:
    // Holds non-ASCII characters, so a path conversion that loses them shows up as a missing link.
    const QString name = QStringLiteral("Nerith服务端1");
};

void tst_Shortcut::createShortcut_data()
{
    // What stands at the shortcut's path beforehand, and where the shortcut points afterwards.
    QTest::addColumn<QString>("existingTarget");   // empty: nothing there
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<QString>("expectedTarget");

    QTest::newRow("new shortcut") << QString() << true << "install/TolvaServer1.exe";
    QTest::newRow("missing target still written") << QString() << false << "install/TolvaServer1.exe";
    QTest::newRow("same shortcut again") << "install/TolvaServer1.exe" << true
                                         << "install/TolvaServer1.exe";
    QTest::newRow("shortcut to another file replaced") << "old/Other.exe" << true
                                                       << "install/TolvaServer1.exe";
    // A broken shortcut would otherwise keep pointing at an old place.
    QTest::newRow("broken shortcut replaced") << "gone/Old.exe" << true
                                              << "install/TolvaServer1.exe";
    QTest::newRow("broken shortcut replaced, target missing too") << "gone/Old.exe" << false
                                                                  << "install/TolvaServer1.exe";
    QTest::newRow("shortcut to a folder replaced") << "old/folder/" << true
                                                   << "install/TolvaServer1.exe";
}

void tst_Shortcut::createShortcut()
{
    QFETCH(QString, existingTarget);
    QFETCH(bool, targetExists);
    QFETCH(QString, expectedTarget);

    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString desktop = sandbox.filePath(QStringLiteral("Desktop"));
    QVERIFY(QDir().mkpath(desktop));
    const QString target = sandbox.filePath(QStringLiteral("install/TolvaServer1.exe"));
    if (targetExists)
        QVERIFY(writeFile(target, "program"));
    const QString linkPath = desktop + QLatin1Char('/') + name + QStringLiteral(".lnk");
    QCOMPARE(shortcutPath(name, desktop), linkPath);
    if (!existingTarget.isEmpty()) {
        QString existing = sandbox.filePath(existingTarget);
        // The row's text selects the setup: "old/folder/" becomes a folder, "old/Other.exe" a
        // file, and a "gone/" path is not created, which makes the link to it broken.
        if (existingTarget.endsWith(QLatin1Char('/'))) {
            existing.chop(1);
            QVERIFY(QDir().mkpath(existing));
        } else if (!existingTarget.startsWith(QLatin1String("gone/"))) {
            QVERIFY(writeFile(existing, "program"));
        }
        QVERIFY(QFile::link(existing, linkPath));
    }

    ::createShortcut(QDir::toNativeSeparators(target), name, desktop);

    const QFileInfo link(linkPath);
    // isSymLink() looks at the link itself, so it also holds in the rows without a target, where
    // exists() would follow the link and answer false.
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), sandbox.filePath(expectedTarget));
    // QDir::System is needed here: without it a link whose target is missing would be left out of
    // the listing.
    QCOMPARE(QDir(desktop).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList{ name + QStringLiteral(".lnk") });
    // Only the link went: what it pointed at is untouched.
    if (existingTarget.endsWith(QLatin1Char('/')))
        QVERIFY(QFileInfo(sandbox.filePath(existingTarget)).isDir());
}

void tst_Shortcut::folderOfThatNameStays()
{
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    const QString desktop = sandbox.filePath(QStringLiteral("Desktop"));
    const QString target = sandbox.filePath(QStringLiteral("install/TolvaServer1.exe"));
    QVERIFY(writeFile(target, "program"));
    const QString folder = shortcutPath(name, desktop);
    // The file gives the folder some content, so that a removed and recreated folder would be
    // noticed.
    QVERIFY(writeFile(folder + QStringLiteral("/notes.txt"), "program"));

    ::createShortcut(target, name, desktop);

    const QFileInfo info(folder);
    QVERIFY(info.isDir());
    QVERIFY(!info.isSymLink());
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/notes.txt")));
    // Catches a link made inside the folder under the target's own file name, which is what some
    // link tools do when the destination is a folder.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/TolvaServer1.exe")));
}

QTEST_GUILESS_MAIN(tst_Shortcut)
#include "tst_shortcut.moc"
