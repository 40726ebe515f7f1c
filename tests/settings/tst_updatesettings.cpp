#include "settings/updatesettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_UpdateSettings : public QObject
{
    Q_OBJECT

private slots:
    void tempFolderIsResolvedOnce_data();
    void tempFolderIsResolvedOnce();
    void missingTmpdirFallsBackToProgramFolder();
};

void tst_UpdateSettings::tempFolderIsResolvedOnce_data()
{
    QTest::addColumn<QString>("reported"); // relative to the sandbox; "-" for an empty path
    QTest::addColumn<QString>("expected"); // relative to the sandbox

    QTest::newRow("existing folder") << "tmp" << "tmp";
    QTest::newRow("missing folder is created") << "missing/deeper" << "missing/deeper";
    QTest::newRow("no folder reported") << "-" << "program/tmp";
    QTest::newRow("a file where the folder should be") << "file" << "program/tmp";
}

void tst_UpdateSettings::tempFolderIsResolvedOnce()
{
    QFETCH(QString, reported);
    QFETCH(QString, expected);

    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkpath(sandbox.filePath("tmp")));
    QFile file(sandbox.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const QString folder = UpdateSettings::resolveTempFolder(
            reported == "-" ? QString() : sandbox.filePath(reported), sandbox.filePath("program"));
    QCOMPARE(folder, sandbox.filePath(expected));
    QVERIFY(QFileInfo(folder).isDir());
}

// The shipped settings: with a TMPDIR naming a folder that does not exist the framework
// reports no temporary folder at all; every step then uses the program's own. Windows
// reports the folder that TMP names whether it exists or not; it is created, unless
// something stands in the way.
void tst_UpdateSettings::missingTmpdirFallsBackToProgramFolder()
{
    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
#ifdef Q_OS_WIN
    QFile blocker(sandbox.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const char *variable = "TMP";
    const QString missing = QDir::toNativeSeparators(sandbox.filePath("file/not/yet"));
#else
    const char *variable = "TMPDIR";
    const QString missing = sandbox.filePath("not/yet");
#endif
    const QByteArray saved = qgetenv(variable);
    qputenv(variable, QFile::encodeName(missing));
    const UpdateSettings settings = UpdateSettings::defaults();
    qputenv(variable, saved);

    QCOMPARE(settings.tempFolder, QCoreApplication::applicationDirPath() + QStringLiteral("/tmp"));
    QVERIFY(QFileInfo(settings.tempFolder).isDir());
    QCOMPARE(settings.stallTimeoutMs, 30000);
    QCOMPARE(settings.retryDelaysMs, (QList<int>{ 1000, 2000, 4000, 8000, 16000 }));
}

QTEST_GUILESS_MAIN(tst_UpdateSettings)
#include "tst_updatesettings.moc"
