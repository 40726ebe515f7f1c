// The tree removal of the installation's file operations against another user of the machine:
// links planted in the tree, and links swapped in for its folders while the walk goes on.

#include "install/installfilesystem.h"
#include "install/installfilesystem_p.h"
#include "installfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#ifdef Q_OS_LINUX
#include <cstdio>
#include <fcntl.h>
#endif

namespace {

const FileTree victimFiles = {
    { QStringLiteral("letter.txt"), "dear friend" },
    { QStringLiteral("photos/one.jpg"), "a photo" },
    { QStringLiteral("photos/two.jpg"), "another photo" },
};

// A tree as a swap leaves it to be removed: folders in folders, files everywhere.
FileTree removedTree()
{
    FileTree tree;
    for (int folder = 0; folder < 4; ++folder) {
        for (int file = 0; file < 8; ++file)
            tree.insert(QStringLiteral("sub/%1/file%2").arg(folder).arg(file), "replaced");
    }
    tree.insert(QStringLiteral("top.txt"), "replaced");
    return tree;
}

} // namespace

class tst_InstallFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void removeTreeLeavesWhatLinksLeadTo_data();
    void removeTreeLeavesWhatLinksLeadTo();
    void removeTreeOfMissingPath();
    void folderSwappedForLinkBeforeItIsOpened();
#ifdef Q_OS_LINUX
    void folderExchangedWithLinkDuringTheWalk();
#endif

private:
    QString victim() const { return sandbox->filePath(QStringLiteral("victim")); }
    QString tree() const { return sandbox->filePath(QStringLiteral("tree")); }

    std::unique_ptr<QTemporaryDir> sandbox;
};

void tst_InstallFileSystem::init()
{
    sandbox.reset(new QTemporaryDir);
    QVERIFY(sandbox->isValid());
    QVERIFY(writeTree(victim(), victimFiles));
}

void tst_InstallFileSystem::cleanup()
{
    InstallFileSystemPrivate::beforeOpeningFolder = nullptr;
}

void tst_InstallFileSystem::removeTreeLeavesWhatLinksLeadTo_data()
{
    QTest::addColumn<QString>("link");       // relative to the tree; empty: the tree itself
    QTest::addColumn<QString>("linkTarget"); // relative to the victim folder; empty: the folder

    QTest::newRow("link to a folder") << QStringLiteral("sub/0/victim") << QString();
    QTest::newRow("link to a file") << QStringLiteral("sub/1/letter") << QStringLiteral("letter.txt");
    QTest::newRow("link to a folder inside") << QStringLiteral("photos") << QStringLiteral("photos");
    QTest::newRow("the tree is a link") << QString() << QString();
}

void tst_InstallFileSystem::removeTreeLeavesWhatLinksLeadTo()
{
    QFETCH(QString, link);
    QFETCH(QString, linkTarget);
    const QString target = linkTarget.isEmpty() ? victim() : victim() + QLatin1Char('/') + linkTarget;
    const QString linkPath = link.isEmpty() ? tree() : tree() + QLatin1Char('/') + link;
    if (!link.isEmpty())
        QVERIFY(writeTree(tree(), removedTree()));
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
    QVERIFY(QFile::link(target, linkPath));

    QVERIFY(InstallFileSystem().removeTree(tree()));

    QCOMPARE(InstallFileSystem().entryType(tree()), InstallFileSystem::EntryType::Missing);
    QCOMPARE(readTree(victim()), victimFiles);
}

void tst_InstallFileSystem::removeTreeOfMissingPath()
{
    QVERIFY(InstallFileSystem().removeTree(tree()));
    QVERIFY(InstallFileSystem().removeTree(tree() + QStringLiteral("/below/a/missing/folder")));
    QCOMPARE(readTree(victim()), victimFiles);
}

// The folder passes every check, then another user puts a link in its place just before the
// removal goes into it.
void tst_InstallFileSystem::folderSwappedForLinkBeforeItIsOpened()
{
    QVERIFY(writeTree(tree(), removedTree()));
    const QString swapped = tree() + QStringLiteral("/sub/2");
    const QString movedAway = sandbox->filePath(QStringLiteral("moved-away"));
    int swaps = 0;
    InstallFileSystemPrivate::beforeOpeningFolder = [&](const QString &folder) {
        if (folder != swapped)
            return;
        ++swaps;
        QVERIFY(QFile::rename(swapped, movedAway));
        QVERIFY(QFile::link(victim(), swapped));
    };

    InstallFileSystem().removeTree(tree());

    QCOMPARE(swaps, 1);
    QCOMPARE(readTree(victim()), victimFiles);
    // The link went like any entry of the tree, and so did everything else.
    QCOMPARE(InstallFileSystem().entryType(tree()), InstallFileSystem::EntryType::Missing);
}

#ifdef Q_OS_LINUX
// Another user's loop exchanges a folder of the tree with a link to the victim's files as
// fast as it can, while the tree is removed over and over.
void tst_InstallFileSystem::folderExchangedWithLinkDuringTheWalk()
{
    const QString folder = tree() + QStringLiteral("/sub");
    // Listed after the folder, so that the exchange goes on while the folder is walked.
    const QString decoy = tree() + QStringLiteral("/zz-decoy");
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray decoyPath = QFile::encodeName(decoy);

    for (int round = 0; round < 200; ++round) {
        QVERIFY(writeTree(tree(), removedTree()));
        QVERIFY(QFile::link(victim(), decoy));
        std::atomic<bool> removing { true };
        std::thread attacker([&] {
            while (removing.load())
                ::renameat2(AT_FDCWD, folderPath.constData(), AT_FDCWD, decoyPath.constData(), RENAME_EXCHANGE);
        });
        InstallFileSystem().removeTree(tree());
        removing = false;
        attacker.join();

        QVERIFY2(readTree(victim()) == victimFiles, qPrintable(QStringLiteral("round %1").arg(round)));
        // Whatever the race left (an entry being exchanged the moment the walk passed) goes now.
        QVERIFY(InstallFileSystem().removeTree(tree()));
        QCOMPARE(InstallFileSystem().entryType(tree()), InstallFileSystem::EntryType::Missing);
    }
}
#endif

QTEST_GUILESS_MAIN(tst_InstallFileSystem)
#include "tst_installfilesystem.moc"
