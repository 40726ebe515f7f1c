#include "buildsettings.h"
#include "settings/updatesettings.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

// Qt Test runs these private slots one by one; a slot ending in _data only fills the table for the
// test it is named after. The last pair needs POSIX modes and owners.
class tst_UpdateSettings : public QObject
{
    Q_OBJECT

private slots:
    void tempFolderIsResolvedOnce_data();
    void tempFolderIsResolvedOnce();
    void missingTmpdirFallsBackToProgramFolder();
    void shippedProgramKeepsItsPackageUrl();
    void trustSettings_data();
    void trustSettings();
#ifdef Q_OS_UNIX
    void sharedTempFolderGetsAPrivateOne_data();
    void sharedTempFolderGetsAPrivateOne();
#endif
};

void tst_UpdateSettings::tempFolderIsResolvedOnce_data()
{
    QTest::addColumn<QString>("reported"); // relative to the sandbox; "-" for an empty path
    QTest::addColumn<QString>("expected"); // relative to the sandbox

    QTest::newRow("existing folder") << "tmp" << "tmp";
    QTest::newRow("missing folder is created") << "missing/deeper" << "missing/deeper";
    // The program folder does not exist yet in this test, so both it and its tmp have to be made.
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

    // filePath would turn an empty name into a path in the sandbox, so the marker "-" becomes a
    // truly empty string here.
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
    // Each wait doubles the one before, 31 seconds in all.
    QCOMPARE(settings.retryDelaysMs, (QList<int>{ 1000, 2000, 4000, 8000, 16000 }));
}

// The test builds of the program take their package URL from the environment; the settings
// of the shipped program (which this test links) never do.
void tst_UpdateSettings::shippedProgramKeepsItsPackageUrl()
{
    const char *variable = TOLVA_TEST_PACKAGE_URL_VARIABLE;
    const QByteArray saved = qgetenv(variable);
    qputenv(variable, "http://127.0.0.1:1/elsewhere/Tolva.zip");
    const UpdateSettings settings = UpdateSettings::defaults();
    if (saved.isNull())
        qunsetenv(variable);
    else
        qputenv(variable, saved);

    QCOMPARE(settings.packageUrl, QStringLiteral(TOLVA_PACKAGE_URL));
    // And the floor of the key lists it was configured with.
    QCOMPARE(settings.minimumKeysVersion, qint64(TOLVA_MIN_KEYS_VERSION));
}

void tst_UpdateSettings::trustSettings_data()
{
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<QString>("rootKeys"); // as the build writes them
    QTest::addColumn<QStringList>("expectedRootKeys");
    QTest::addColumn<bool>("verifies");

    const QString a = QStringLiteral("RWQhtPS9nmTtNVw+tnaijr7a9tjxe9w2WZWzGQlxUwRAgFFr0IO/zOZh");
    const QString b = QStringLiteral("RWSEiwd5/0FfCvTqFN+d0dPCmsQdg2x4CIlsTroZxRrECkOcr15h7IjD");
    QTest::newRow("no key at all") << QString() << QString() << QStringList() << false;
    QTest::newRow("a public key alone") << a << QString() << QStringList() << true;
    // Splitting "a;" at the semicolon gives a and an empty piece; the empty piece must not count
    // as a key.
    QTest::newRow("one root key, as CMake writes it") << QString() << a + ';' << QStringList{ a } << true;
    QTest::newRow("two root keys") << QString() << a + ';' + b + ';' << QStringList{ a, b } << true;
    // The blanks at both ends and the newline with its tab must vanish as well, leaving the same
    // two keys in the same order.
    QTest::newRow("separated by white space") << QString() << " " + a + "\n\t" + b + " " << QStringList{ a, b } << true;
}

void tst_UpdateSettings::trustSettings()
{
    QFETCH(QString, publicKey);
    QFETCH(QString, rootKeys);
    QFETCH(QStringList, expectedRootKeys);
    QFETCH(bool, verifies);

    UpdateSettings::BuildValues values;
    values.packageUrl = QStringLiteral("http://127.0.0.1:18080/Tolva.zip");
    values.installFolder = QStringLiteral("~/Tolva");
    values.publicKey = publicKey;
    values.rootKeys = rootKeys;
    values.product = QStringLiteral("tolva");
    values.channel = QStringLiteral("beta");
    values.requireExpiry = true;
    values.minimumKeysVersion = 7;
    const UpdateSettings settings = UpdateSettings::fromBuildValues(values);
    QCOMPARE(settings.rootKeys, expectedRootKeys);
    QCOMPARE(settings.minimumKeysVersion, qint64(7));
    QCOMPARE(settings.verifiesPackages(), verifies);
    QCOMPARE(settings.product, QStringLiteral("tolva"));
    QCOMPARE(settings.channel, QStringLiteral("beta"));
    QVERIFY(settings.requireExpiry);
}
#ifdef Q_OS_UNIX
namespace {

// Another user of the machine, who has no name on it.
const uid_t OtherUser = 54321;

} // namespace

void tst_UpdateSettings::sharedTempFolderGetsAPrivateOne_data()
{
    QTest::addColumn<int>("reportedMode");  // of the reported temporary folder
    QTest::addColumn<QString>("planted");   // what stands at the private folder's name first
    QTest::addColumn<QString>("expected");  // "private", "reported", "cache" or "fresh"
    QTest::addColumn<bool>("cacheUsable");  // the user's cache folder can be made

    QTest::newRow("shared and sticky, like /tmp") << 01777 << "" << "private" << true;
    QTest::newRow("writable by everybody") << 0777 << "" << "private" << true;
    QTest::newRow("writable by the group") << 0775 << "" << "private" << true;
    QTest::newRow("the user's own") << 0755 << "" << "reported" << true;
    QTest::newRow("private folder made in an earlier run") << 01777 << "own" << "private" << true;
    // Taken first: a folder of this user's own elsewhere, never the program's folder, which a
    // program installed for every user cannot write.
    QTest::newRow("another user's folder of that name") << 01777 << "other user" << "cache" << true;
    QTest::newRow("a link of that name to the user's folder") << 01777 << "link" << "cache" << true;
    QTest::newRow("a folder of that name others may write") << 01777 << "open" << "cache" << true;
    QTest::newRow("a file of that name") << 01777 << "file" << "cache" << true;
    QTest::newRow("another user's folder, no cache folder") << 01777 << "other user" << "fresh" << false;
}

// Every user may create names in a shared temporary folder first: the run's own folder in it
// is this user's alone, or the run uses another.
void tst_UpdateSettings::sharedTempFolderGetsAPrivateOne()
{
    QFETCH(int, reportedMode);
    QFETCH(QString, planted);
    QFETCH(QString, expected);
    QFETCH(bool, cacheUsable);

    QTemporaryDir sandbox;
    QVERIFY(sandbox.isValid());
    // The user's cache folder, in the sandbox; a file where it should be cannot be used.
    const QString cache = sandbox.filePath("home/.cache");
    if (cacheUsable) {
        QVERIFY(QDir().mkpath(cache));
    } else {
        QVERIFY(QDir().mkpath(sandbox.filePath("home")));
        QVERIFY(writeFile(cache, "not a folder"));
    }
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    const auto restoreCache = qScopeGuard([&] {
        savedCache.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", savedCache);
    });
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    const QString reported = sandbox.filePath("tmp");
    QVERIFY(QDir().mkpath(reported));
    QCOMPARE(::chmod(QFile::encodeName(reported).constData(), mode_t(reportedMode)), 0);
    const QString own = reported + QStringLiteral("/tolva-update-%1").arg(::geteuid());
    const QByteArray ownPath = QFile::encodeName(own);
    if (planted == "own") {
        QCOMPARE(::mkdir(ownPath.constData(), 0700), 0);
    } else if (planted == "other user") {
        QCOMPARE(::mkdir(ownPath.constData(), 0700), 0);
        QCOMPARE(::chown(ownPath.constData(), OtherUser, OtherUser), 0);
    } else if (planted == "link") {
        QVERIFY(QDir().mkpath(sandbox.filePath("mine")));
        QVERIFY(QFile::link(sandbox.filePath("mine"), own));
    } else if (planted == "open") {
        QCOMPARE(::mkdir(ownPath.constData(), 0700), 0);
        QCOMPARE(::chmod(ownPath.constData(), 0777), 0);
    } else if (planted == "file") {
        QFile file(own);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    const QString folder = UpdateSettings::resolveTempFolder(reported, sandbox.filePath("program"));

    QVERIFY(!QFileInfo::exists(sandbox.filePath("program/tmp")));
    if (expected == "fresh") {
        // Of a name nobody could know before: made now, in the shared folder.
        QVERIFY2(folder.startsWith(own + QLatin1Char('-')) && folder.size() == own.size() + 7, qPrintable(folder));
    } else {
        const QString expectedFolder = expected == "private" ? own
                : expected == "reported"                       ? reported
                                                               : cache + QStringLiteral("/tolva-update");
        QCOMPARE(folder, expectedFolder);
    }
    QVERIFY(QFileInfo(folder).isDir());
    if (expected != "reported") {
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &status), 0);
        QVERIFY(S_ISDIR(status.st_mode));
        QCOMPARE(status.st_uid, ::geteuid());
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
    }
    // What another user made is left as it was.
    if (planted == "other user") {
        struct stat status;
        QCOMPARE(::lstat(ownPath.constData(), &status), 0);
        QCOMPARE(status.st_uid, uid_t(OtherUser));
    }
}
#endif

// applicationDirPath() needs an application object; this macro creates a QCoreApplication, which
// works without a display.
QTEST_GUILESS_MAIN(tst_UpdateSettings)
#include "tst_updatesettings.moc"
