#include "install/installfolders.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace InstallFolders;

class tst_InstallFolders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void collectFilesListsVisibleFilesDepthFirst();
    void collectFilesOfMissingFolder();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    QString installFolder;
};

void tst_InstallFolders::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    installFolder = sandbox->filePath(QStringLiteral("Tolva"));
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

QTEST_GUILESS_MAIN(tst_InstallFolders)
#include "tst_installfolders.moc"
