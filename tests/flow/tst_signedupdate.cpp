// The update sequence of a build that carries a public key: the package is installed only when
// its signature, made by the real minisign tool, proves it; anything else leaves the previous
// package, the installation and the desktop exactly as they were.
#include "flow/updateflow.h"

#include "download/download.h"
#include "download/incremental/incrementaldownload.h"
#include "package/packagelayout.h"
#include "ui/progressdisplay.h"
#include "verify/installedtimestamp.h"
#include "verify/installedversion.h"
#include "verify/keylistversion.h"

#include "../install/installfixture.h"
#include "flowundertest.h"
#include "messagecapture.h"
#include "minihttpserver.h"
#include "minisigntool.h"
#include "minitlsserver.h"
#include "packagefixture.h"
#include "rangefileserver.h"
#include "testcertificates.h"
#include "threadedserver.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

// Runs complete updates against servers on this machine and judges them by what they leave behind:
// the installation tree, the temporary folder, the desktop, the debug lines and the requests the
// server saw. Key pairs and package bytes are made once for the run, while sandbox, server and log
// are new for each data row. A test first gives the server its answers, then makeFlow() lays out
// the previous installation and builds the flow, then the installation's records are written, and
// then start() runs the update. The wait that follows turns the event loop in which flow and
// server work. The data functions sign their rows with the real tool, so they depend on the keys
// that initTestCase() made.
Q_DECLARE_METATYPE(MiniHttpServer::Framing)

namespace {

using Form = MinisignTool::Form;

// What a successful run must leave in the installation folder, compared as a whole tree, so a
// missing file and a surplus one both fail the test. The readme is 10 bytes repeated 3000 times,
// 30000 bytes.
const FileTree package = withPrograms({ { QStringLiteral("data/readme.txt"), QByteArray("version 2\n").repeated(3000) } });

// The tree makeFlow() puts in place before a run. After a success it is expected, unchanged, under
// Tolva in the temporary folder; after a refusal it must still be the installation itself. The
// saved game stands for a player's data in both comparisons.
const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "old server" },
    { QStringLiteral("data/saves/slot1.sav"), "saved game" },
};

// Lies at Tolva.zip in the temporary folder when a run starts. It is plain text and no archive;
// the tests recognise it by its bytes, to tell whether the previous package was replaced.
const QByteArray OlderPackage = "the package of the previous update";
// Seconds since the epoch, the unit of the trusted comment's timestamp. It must lie in the past of
// the machine's clock, since a package signed for a later time is refused as coming from the
// future. Rows build their recorded times and floors as offsets from it, such as SignedAt - 1.
const qint64 SignedAt = 1767225600;

// Fields are separated by tabs, each a name and a value around a colon, which is why
// releaseVersions() can append a version field to the result. SignedAt gives
// "timestamp:1767225600", a tab, "file:Tolva.zip", a tab and "hashed". The same text goes into
// legacy signatures too, so the last field says nothing about the form used.
QString timestampComment(qint64 timestamp)
{
    return QStringLiteral("timestamp:%1\tfile:Tolva.zip\thashed").arg(timestamp);
}

} // namespace

// Two lifetimes meet here: the keys and package bytes are filled once by initTestCase() and only
// read afterwards, while the members from sandbox on belong to one data row and are replaced by
// init() and released by cleanup().
class tst_SignedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void provenPackageIsInstalled_data();
    void provenPackageIsInstalled();
    void refusedPackageChangesNothing_data();
    void refusedPackageChangesNothing();
    void refusedForWhatTheInstallationRecords_data();
    void refusedForWhatTheInstallationRecords();
    void releaseVersions_data();
    void releaseVersions();
    void retryAfterRefusalDownloadsAgain();
    void signatureOfAnotherTimeIsFetchedAgain();
    void failedInstallationKeepsTheInstalledTimestamp();
    void signatureFetchIsTriedLikeThePackage();
    void packageLeftAtItsCheckIsNotFetchedAgain_data();
    void packageLeftAtItsCheckIsNotFetchedAgain();
    void pinnedAuthoritiesGuardBothFiles_data();
    void pinnedAuthoritiesGuardBothFiles();
    void assembledPackageIsProvenToo_data();
    void assembledPackageIsProvenToo();
    void refusedForWhatTheSignatureSays_data();
    void refusedForWhatTheSignatureSays();
    void keyListNamesTheKeys_data();
    void keyListNamesTheKeys();
    void keyListFetchIsTriedLikeThePackage();
    void firstInstallationWithRootKeys_data();
    void firstInstallationWithRootKeys();
    void oversizedFilesAreNotReadWhole_data();
    void oversizedFilesAreNotReadWhole();

private:
    std::optional<QByteArray> sign(const MinisignTool::KeyPair &key, const QByteArray &file,
                                   Form form, const QString &trustedComment = QString());
    void makeFlow(const QString &packageUrl, const QByteArray &caCertificates = QByteArray());
    void verifyNothingChanged();

    // Outlives the single tests. Besides the key files it holds the archives the tests write and
    // the file that sign() hands to the tool, none of which may lie in the sandbox, whose folders
    // are compared as whole trees.
    QTemporaryDir keys;
    MinisignTool::KeyPair vendorKey;
    MinisignTool::KeyPair otherKey;
    MinisignTool::KeyPair rootKey;
    // The exact bytes of the archive that initTestCase() wrote. Signatures are made over them, the
    // server hands them out, and the package left in the temporary folder is compared with them.
    QByteArray packageBytes;
    QByteArray tamperedBytes;

    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MiniHttpServer> server;
    std::unique_ptr<MessageCapture> log;
    // Kept after makeFlow() because the tests take the installation, temporary and desktop folders
    // from it when they check the outcome.
    UpdateSettings settings;
    std::function<void(UpdateSettings &)> configure; // what a row's build sets beyond the key
    qint64 minimumTimestamp = 0; // the build's floor for the next makeFlow()
    std::unique_ptr<FlowUnderTest> flow;
};

// A skip here skips the whole class, as Qt Test runs no test function after it. Without the tool
// there are no keys, and no data row could be signed.
void tst_SignedUpdate::initTestCase()
{
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
    QVERIFY(keys.isValid());
    const auto vendor = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("vendor"));
    const auto other = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("other"));
    const auto root = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("root"));
    // Has to come before the three dereferences below: QVERIFY2 returns from the function when a
    // pair is missing, and reading an empty optional would be undefined.
    QVERIFY2(vendor && other && root, qPrintable(MinisignTool::lastError()));
    vendorKey = *vendor;
    otherKey = *other;
    rootKey = *root;

    const QString path = keys.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writePackage(path, package));
    // Read back from the disk, not built a second time, so that the signed, the served and the
    // compared bytes are the same ones.
    packageBytes = readFile(path);
    // One bit of the first entry's modification time: still a valid archive that unpacks,
    // so that only the signature can tell.
    tamperedBytes = packageBytes;
    // A ZIP local header starts with a 4-byte signature and three 2-byte fields for version, flags
    // and method, so the modification time begins at 4 + 2 + 2 + 2 = 10. Its lowest bit counts
    // steps of two seconds; entry names, sizes and data stay as they were.
    tamperedBytes[10] = char(tamperedBytes[10] ^ 0x01);
}

// Writes the bytes to a file, since the tool signs files, and returns the content of the
// signature. An empty optional means that the file could not be written or the tool failed;
// callers check it before they dereference it and show the tool's last error.
std::optional<QByteArray> tst_SignedUpdate::sign(const MinisignTool::KeyPair &key, const QByteArray &file,
                                                 Form form, const QString &trustedComment)
{
    // One path for every call: the next call overwrites the file. That is harmless to earlier
    // results, which are held as bytes and do not refer to it.
    const QString path = keys.filePath(QStringLiteral("to-sign.bin"));
    if (!writeFile(path, file))
        return std::nullopt;
    return MinisignTool::sign(key, path, form, trustedComment);
}

// Runs before each data row. A failed check here keeps Qt Test from running the test function
// itself, so the tests can rely on a valid sandbox and a listening server.
void tst_SignedUpdate::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
    log = std::make_unique<MessageCapture>();
    // The fixture object is the same for all rows, so what a row's test set for its build has to
    // be taken back here. Otherwise the next makeFlow() would apply it to a test that sets
    // nothing, and would call a function holding references to locals that are gone.
    configure = nullptr;
    minimumTimestamp = 0;
}

// Runs after failed rows as well, when a download may still be under way. The flow goes first
// because it uses the server and has its files in the sandbox; the log goes after both, so that
// what they say while ending does not reach the test's output, and the folder last.
void tst_SignedUpdate::cleanup()
{
    flow.reset();
    server.reset();
    log.reset();
    sandbox.reset();
}

// Lays out the state before an update and builds the flow without starting it, so that tests can
// still write records or replace the previous package before start(). Whatever a row changes about
// the build, through configure or minimumTimestamp, has to be set before this call. A second call
// in one test restores the previous installation and package but leaves other files of the
// temporary folder alone.
void tst_SignedUpdate::makeFlow(const QString &packageUrl, const QByteArray &caCertificates)
{
    settings = sandboxedSettings(sandbox->path(), packageUrl);
    // The vendor key is the build's default key. Tests of the key list clear it through configure
    // when the root keys alone shall decide.
    settings.publicKey = QString::fromLatin1(vendorKey.publicKeyLine);
    settings.caCertificates = caCertificates;
    settings.minimumTimestamp = minimumTimestamp;
    // Two short delays, so that a test which provokes automatic retries takes milliseconds. They
    // also give the 100 ms waits of the refusal tests their meaning: a retry wrongly scheduled
    // would have started by then.
    settings.retryDelaysMs = { 10, 10 };
    // Last of the settings, so that a row can overrule the ones set above.
    if (configure)
        configure(settings);
    QVERIFY(writeTree(settings.installFolder, previousInstallation));
    // The older package has to be there before the run, because the tests check both that a
    // success replaces it and that a refusal does not.
    QVERIFY(writeFile(settings.tempFolder + QStringLiteral("/Tolva.zip"), OlderPackage));
    flow = std::make_unique<FlowUnderTest>(settings);
}

// After a refusal: the previous installation byte for byte (its hidden timestamp included),
// nothing moved aside, no shortcut, the previous package in place and no download left over.
void tst_SignedUpdate::verifyNothingChanged()
{
    // The three record files are taken out of the tree before the comparison; removing one that is
    // not there does nothing. Tests that put a record in place compare its content themselves,
    // since only they know what it should hold.
    FileTree installed = installedTree(settings.installFolder);
    installed.remove(QStringLiteral(".package-timestamp"));
    installed.remove(QStringLiteral(".package-version"));
    installed.remove(QStringLiteral(".keys-version"));
    QCOMPARE(installed, previousInstallation);
    // Where a successful update puts the previous installation. If the folder existed after a
    // refusal, files would have been moved before the package was proven.
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva")));
    // QDir::System matters for what it adds to the list: shortcuts on Windows, and links without a
    // target elsewhere. Without it a shortcut could be there and the list still be empty.
    QCOMPARE(QDir(settings.desktopFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    // The whole tree is compared, so a leftover .part or .resume file fails here just as a changed
    // package does.
    QCOMPARE(readTree(settings.tempFolder), (FileTree{ { QStringLiteral("Tolva.zip"), OlderPackage } }));
    QCOMPARE(flow->finished.count(), 0);
    // A refused package ends in the same state as a failed transfer; it is the failure's reason
    // that tells them apart.
    QCOMPARE(flow->state(), UpdateFlow::State::DownloadFailed);
}

// The rows cover both signature forms and the edges of the time comparison, where equal times have
// to pass.
void tst_SignedUpdate::provenPackageIsInstalled_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<qint64>("installedTimestamp"); // -1: none installed yet
    QTest::addColumn<qint64>("expectedTimestamp");  // -1: no timestamp file afterwards
    QTest::addColumn<qint64>("floor");              // the build's oldest accepted time

    // Signed once for all rows below. If the tool fails, QVERIFY2 leaves the function before the
    // optionals are read.
    const auto prehashed = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    const auto legacy = sign(vendorKey, packageBytes, Form::Legacy, timestampComment(SignedAt));
    QVERIFY2(prehashed && legacy, qPrintable(MinisignTool::lastError()));

    QTest::newRow("prehashed, first install") << *prehashed << qint64(-1) << SignedAt << qint64(0);
    QTest::newRow("legacy, first install") << *legacy << qint64(-1) << SignedAt << qint64(0);
    // One second is enough: the record holds SignedAt - 1 and the package states SignedAt, which
    // is newer. The row after it has both equal and must install too, as a re-install.
    QTest::newRow("newer than installed") << *prehashed << SignedAt - 1 << SignedAt << qint64(0);
    QTest::newRow("same as installed: a re-install") << *prehashed << SignedAt << SignedAt << qint64(0);
    // The floor is inclusive: without a record the package's time is held against the floor, and
    // SignedAt against SignedAt passes. The row in refusedForWhatTheInstallationRecords_data()
    // with a floor of SignedAt + 1 is the other side of this edge.
    QTest::newRow("signed at the build's floor, none installed") << *prehashed << qint64(-1) << SignedAt
                                                                 << SignedAt;
    // The floor lies 1000 seconds after the signature and would refuse the package by itself. The
    // installation has a record, SignedAt - 1, so that one is compared in the floor's place and
    // the package goes in.
    QTest::newRow("a recorded time takes the floor's place")
            << *prehashed << SignedAt - 1 << SignedAt << SignedAt + 1000;
}

void tst_SignedUpdate::provenPackageIsInstalled()
{
    QFETCH(QByteArray, signature);
    QFETCH(qint64, installedTimestamp);
    QFETCH(qint64, expectedTimestamp);
    QFETCH(qint64, floor);

    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(signature));
    minimumTimestamp = floor;
    makeFlow(server->url("/Tolva.zip").toString());
    // After makeFlow(), which creates the installation folder's content, and before start(), whose
    // run compares the record with the signature. A row with -1 writes nothing, which makes it an
    // installation without a record.
    if (installedTimestamp >= 0)
        QVERIFY(InstalledTimestamp::write(settings.installFolder, installedTimestamp));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->failed.count(), 0);

    // What an update without a key does, and the same debug lines: the check adds none.
    FileTree installed = installedTree(settings.installFolder);
    // take() checks the record and removes it from the tree in one step, so that the comparison
    // after it is with the package's own files. The number is trimmed because the record's line
    // end is not what is tested.
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(),
             expectedTimestamp < 0 ? QByteArray() : QByteArray::number(expectedTimestamp));
    QCOMPARE(installed, package);
    // The old installation is moved aside as a whole, the saved game included, not deleted.
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), previousInstallation);
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip")), packageBytes);
    // Hidden files are listed too. A download or its resume record left beside the package would
    // make the list longer than one name.
    QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden), QStringList{ "Tolva.zip" });
    // One shortcut for each of four programs; QDir::System is needed for them to be listed on
    // Windows.
    QCOMPARE(QDir(settings.desktopFolder).entryList(QDir::System | QDir::Files).size(), 4);
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
    // The order counts: the signature is asked for after the package, and one request for each is
    // enough when it proves the package at once.
    QCOMPARE(server->requestedPaths(), (QStringList{ "/Tolva.zip", "/Tolva.zip.minisig" }));
}

// Each row spoils one thing and leaves the rest valid, so that the expected debug line names the
// check that caught it. Where several checks could refuse, the reason column also fixes which one
// speaks.
void tst_SignedUpdate::refusedPackageChangesNothing_data()
{
    QTest::addColumn<QByteArray>("served");       // the package the server hands out
    QTest::addColumn<QByteArray>("signature");    // "404" for none at all
    QTest::addColumn<qint64>("installedTimestamp");
    QTest::addColumn<UpdateFailure::Reason>("failure");
    QTest::addColumn<QString>("reason");          // the start of the one debug line

    const auto good = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    const auto goodLegacy = sign(vendorKey, packageBytes, Form::Legacy, timestampComment(SignedAt));
    // Valid signatures for the wrong key and for the wrong file. Their key id and their bytes,
    // respectively, are what give them away, not their form.
    const auto otherKeys = sign(otherKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    const auto otherFile = sign(vendorKey, "another file", Form::Prehashed, timestampComment(SignedAt));
    const auto untimed = sign(vendorKey, packageBytes, Form::Prehashed, QStringLiteral("file:Tolva.zip"));
    QVERIFY2(good && goodLegacy && otherKeys && otherFile && untimed, qPrintable(MinisignTool::lastError()));

    // The trusted comment stands in the signature file as readable text, so it can be replaced
    // there. The edit claims a time 86400 seconds, one day, later; the second signature in the
    // file, which covers the comment, no longer fits.
    QByteArray editedComment = *good;
    editedComment.replace(QByteArray::number(SignedAt), QByteArray::number(SignedAt + 86400));
    // Guards the row itself: had the number not been found, the signature would still be good and
    // the row would test nothing.
    QVERIFY(editedComment != *good);
    // The same 300 bytes in every run, so a failure can be repeated: the first three are 7, 138
    // and 13, the last from 2 * 131 + 7 = 269, of which the low eight bits are kept.
    QByteArray garbage(300, Qt::Uninitialized);
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 131 + 7) & 0xff);

    const auto invalid = UpdateFailure::Reason::SignatureInvalid;
    QTest::newRow("one byte of the package flipped") << tamperedBytes << *good << qint64(-1) << invalid
                                                     << "Package signature: bad signature";
    QTest::newRow("one byte flipped, legacy form") << tamperedBytes << *goodLegacy << qint64(-1) << invalid
                                                   << "Package signature: bad signature";
    QTest::newRow("signed by another key") << packageBytes << *otherKeys << qint64(-1) << invalid
                                           << "Package signature: wrong key id";
    QTest::newRow("trusted comment edited") << packageBytes << editedComment << qint64(-1) << invalid
                                            << "Package signature: bad trusted comment";
    QTest::newRow("signature of another file") << packageBytes << *otherFile << qint64(-1) << invalid
                                               << "Package signature: bad signature";
    // The text 404 is a marker for the test function, not a signature: it sets no response for the
    // path, and the server then has nothing to give.
    QTest::newRow("missing (404)") << packageBytes << QByteArray("404") << qint64(-1)
                                   << UpdateFailure::Reason::SignatureMissing << "Package signature: missing";
    // An empty file is there but proves nothing, so it counts as invalid, unlike the missing one
    // above, which has a failure reason of its own.
    QTest::newRow("empty") << packageBytes << QByteArray() << qint64(-1) << invalid
                           << "Package signature: malformed";
    QTest::newRow("truncated") << packageBytes << good->left(good->size() / 2) << qint64(-1) << invalid
                               << "Package signature: malformed";
    // Starts with a complete and valid signature; the 9000 bytes after it alone make it malformed.
    // A prefix that would prove the package is not enough.
    QTest::newRow("over-long") << packageBytes << *good + QByteArray(9000, '#') << qint64(-1) << invalid
                               << "Package signature: malformed";
    QTest::newRow("garbage") << packageBytes << garbage << qint64(-1) << invalid
                             << "Package signature: malformed";
    // The record is one second ahead of the package. The signature itself is good, so this row
    // reaches the comparison of times and gets its own failure reason.
    QTest::newRow("older than installed") << packageBytes << *good << SignedAt + 1
                                          << UpdateFailure::Reason::OlderThanInstalled
                                          << "Package signature: older than installed";
    // A signature without a time could not be ordered against later releases. It is refused with a
    // record and, in the next row, without one, so a first installation makes no exception.
    QTest::newRow("no timestamp, one installed") << packageBytes << *untimed << SignedAt << invalid
                                                 << "Package signature: no timestamp";
    QTest::newRow("no timestamp, none installed") << packageBytes << *untimed << qint64(-1) << invalid
                                                  << "Package signature: no timestamp";
}

void tst_SignedUpdate::refusedPackageChangesNothing()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, signature);
    QFETCH(qint64, installedTimestamp);
    QFETCH(UpdateFailure::Reason, failure);
    QFETCH(QString, reason);

    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(served));
    // Leaving the response out is what makes the signature missing; the package is served in
    // either case.
    if (signature != "404")
        server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(signature));
    makeFlow(server->url("/Tolva.zip").toString());
    if (installedTimestamp >= 0)
        QVERIFY(InstalledTimestamp::write(settings.installFolder, installedTimestamp));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, failure);
    // No automatic retry was announced: a refusal is final, unlike a broken transfer.
    QCOMPARE(flow->pending.count(), 0);

    // The package's own lines, then exactly one that says why.
    const QStringList lines = log->debugLines();
    // Two lines come from the package's transfer and one from the refusal. For the rows whose
    // signature is fetched twice the number is the same, so the second attempt goes unlogged.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.mid(0, 2), (QStringList{ "Finished", "Download finished." }));
    QVERIFY2(lines.last().startsWith(reason), qPrintable(lines.last()));

    QTest::qWait(100); // nothing follows on its own
    verifyNothingChanged();
    // verifyNothingChanged() ignores the record, so its value is compared here. A refused package
    // must not move the recorded time, or later packages would be judged by it.
    if (installedTimestamp >= 0)
        QCOMPARE(InstalledTimestamp::read(settings.installFolder), std::optional<qint64>(installedTimestamp));
    // A signature that may be of another time than the package (a cache's, one uploaded after
    // the package) is fetched once more before the package is refused; nothing else is.
    const bool fetchedAgain = reason.startsWith(QLatin1String("Package signature: bad signature"))
            || reason.startsWith(QLatin1String("Package signature: wrong key id"));
    // The base is one request for each file. Bad signature and wrong key id add one more for the
    // signature, making three; the other rows, a malformed or missing signature among them, stay
    // at two.
    QStringList paths{ "/Tolva.zip", "/Tolva.zip.minisig" };
    if (fetchedAgain)
        paths += "/Tolva.zip.minisig";
    QCOMPARE(server->requestedPaths(), paths);
}

// The package was published a moment before its signature, or a cache kept the signature of
// the release before: the first signature does not match, the one fetched again does.
void tst_SignedUpdate::signatureOfAnotherTimeIsFetchedAgain()
{
    // A correct signature by the right key, but of other bytes and a day earlier, as a cache could
    // still hold it. The check therefore ends in a bad signature, one of the two results that lead
    // to a second fetch.
    const auto stale = sign(vendorKey, "the release before", Form::Prehashed, timestampComment(SignedAt - 86400));
    const auto fresh = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(stale && fresh, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*stale));
    makeFlow(server->url("/Tolva.zip").toString());
    // Once the first signature is out, the server has the new one.
    const QMetaObject::Connection swap = connect(server.get(), &MiniHttpServer::requestReceived, this,
                                                 [this, &fresh](const MiniHttpServer::Request &request) {
        // Each request for the signature puts the fresh one in place for the next. The answer to
        // the first request is still the stale one, which the three requests checked at the end
        // confirm.
        if (request.path == QLatin1String("/Tolva.zip.minisig"))
            server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*fresh));
    });
    flow->start();
    // Waits for either outcome, so that a refusal ends the wait at once and is reported by the
    // check of the failures below, not by a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count() + flow->failed.count(), 1, 15000);
    // The handler refers to a local signature, while the server lives until cleanup(). Without
    // this, a late request would read the signature after its end.
    disconnect(swap);
    QCOMPARE(flow->failed.count(), 0);
    FileTree installed = installedTree(settings.installFolder);
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(installed, package);
    QCOMPARE(server->requestedPaths(), (QStringList{ "/Tolva.zip", "/Tolva.zip.minisig", "/Tolva.zip.minisig" }));
    // The run succeeded: its debug lines are those of every successful run.
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
}

// The rows leave package and signature valid, so it is the installation's record or the build's
// floor that refuses them.
void tst_SignedUpdate::refusedForWhatTheInstallationRecords_data()
{
    QTest::addColumn<QByteArray>("record"); // the installation's .package-timestamp; empty: none
    QTest::addColumn<bool>("recordIsFolder");
    QTest::addColumn<qint64>("floor");      // the build's oldest accepted time
    QTest::addColumn<UpdateFailure::Reason>("failure");
    QTest::addColumn<QString>("reason");    // the start of the one debug line
    QTest::addColumn<QString>("shown");     // the window's reason

    const auto unreadable = UpdateFailure::Reason::TimestampUnreadable;
    // No record, so the floor decides: SignedAt lies one second before SignedAt + 1. The
    // installation has nothing newer, hence a reason of its own that names the updater and not the
    // installed version.
    QTest::newRow("signed before the build's floor, none installed")
            << QByteArray() << false << SignedAt + 1 << UpdateFailure::Reason::OlderThanUpdater
            << "Package signature: signed before this build's floor: signed timestamp" << "安装包早于本更新程序";
    QTest::newRow("a record that holds no number")
            << QByteArray("garbage\n") << false << qint64(0) << unreadable
            << "Package signature: installed timestamp unreadable" << "无法读取已安装版本的时间戳";
    // A single line end is not the same as the empty value, which means that no record is written.
    // The file exists here and holds no number, and that must not be read as an installation
    // without a record.
    QTest::newRow("a record cut short to nothing")
            << QByteArray("\n") << false << qint64(0) << unreadable
            << "Package signature: installed timestamp unreadable" << "无法读取已安装版本的时间戳";
    // A folder stands at the record's path. Reading it as a file fails whatever rights the tests
    // run with, which a file with its permissions removed would not guarantee.
    QTest::newRow("a record that cannot be read")
            << QByteArray() << true << qint64(0) << unreadable
            << "Package signature: installed timestamp unreadable: cannot read" << "无法读取已安装版本的时间戳";
}

// What the installation records, or the build's floor while it records nothing, decides which
// signed packages are new enough; a record that cannot be read lets none pass.
void tst_SignedUpdate::refusedForWhatTheInstallationRecords()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, recordIsFolder);
    QFETCH(qint64, floor);
    QFETCH(UpdateFailure::Reason, failure);
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    const auto good = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(good, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*good));
    minimumTimestamp = floor;
    makeFlow(server->url("/Tolva.zip").toString());
    const QString recordPath = InstalledTimestamp::filePath(settings.installFolder);
    // The three cases of a row: a folder in the record's place, a file with the given bytes, or
    // nothing at all.
    if (recordIsFolder)
        QVERIFY(QDir().mkpath(recordPath));
    else if (!record.isEmpty())
        QVERIFY(writeFile(recordPath, record));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, failure);
    QCOMPARE(ProgressDisplay::failureReason(error), shown);
    // The outcome is that of a refused package for every row, also where the fault lies in the
    // installation's own record.
    QCOMPARE(flow->outcome(), RunOutcome::PackageRefused);
    const QStringList lines = log->debugLines();
    QVERIFY2(!lines.isEmpty() && lines.last().startsWith(reason), qPrintable(lines.join(QLatin1Char('\n'))));

    QTest::qWait(100); // nothing follows on its own
    verifyNothingChanged();
    // The record must survive the refusal in its kind and its bytes. An unreadable one that was
    // replaced or removed would let the next run pass. The text "<missing>" is what readFile()
    // gives for a file that is not there.
    QCOMPARE(QFileInfo(recordPath).isDir(), recordIsFolder);
    if (!recordIsFolder)
        QCOMPARE(readFile(recordPath), record.isEmpty() ? QByteArray("<missing>") : record);
}

// Two orders are in play: the version, if installation and package both have one, and the signed
// time. The rows set them against each other to show which decides.
void tst_SignedUpdate::releaseVersions_data()
{
    QTest::addColumn<QByteArray>("installedVersion"); // the installation's .package-version; empty: none
    QTest::addColumn<qint64>("installedTimestamp");
    QTest::addColumn<QByteArray>("packageVersion");   // what the signature states; empty: nothing
    QTest::addColumn<bool>("requireVersion");
    // The network reason serves as the mark for rows that install. No row expects a real network
    // failure, so the two meanings cannot meet.
    QTest::addColumn<UpdateFailure::Reason>("failure"); // Network: installed
    QTest::addColumn<QString>("shown");
    // Read for the rows that install. For the refused ones the test compares the record with
    // installedVersion, since nothing may have changed.
    QTest::addColumn<QByteArray>("versionAfter");

    const auto installs = UpdateFailure::Reason::Network;
    // The parts are compared as numbers: 1.10 is higher than 1.9 because 10 is more than 9.
    // Compared as text or as a decimal fraction it would be lower, and the update would be
    // refused.
    QTest::newRow("a higher version installs") << QByteArray("1.9\n") << SignedAt - 1 << QByteArray("1.10") << false
                                               << installs << QString() << QByteArray("1.10");
    QTest::newRow("the same version installs again") << QByteArray("1.10\n") << SignedAt - 1 << QByteArray("1.10")
                                                     << false << installs << QString() << QByteArray("1.10");
    QTest::newRow("a first version") << QByteArray() << qint64(-1) << QByteArray("0.1") << false << installs
                                     << QString() << QByteArray("0.1");
    // The time alone would let this package in, as SignedAt is later than the recorded SignedAt -
    // 1. The lower version refuses it nevertheless: 9 is less than 10 in the second part.
    QTest::newRow("a lower version, signed later, is refused")
            << QByteArray("1.10\n") << SignedAt - 1 << QByteArray("1.9") << false
            << UpdateFailure::Reason::OlderThanInstalled << "安装包版本过旧" << QByteArray("1.10");
    // Without a stated version there is nothing to compare with 1.10, so the time decides, and it
    // is newer. The recorded version stays at 1.10 and goes on guarding later packages that do
    // state one.
    QTest::newRow("no version after a versioned release: taken by its time")
            << QByteArray("1.10\n") << SignedAt - 1 << QByteArray() << false << installs << QString() << QByteArray("1.10");
    // The same package against a record one second later: leaving the version out does not get an
    // older package past the time check.
    QTest::newRow("no version after a versioned release, signed before it")
            << QByteArray("1.10\n") << SignedAt + 1 << QByteArray() << false
            << UpdateFailure::Reason::OlderThanInstalled << "安装包版本过旧" << QByteArray("1.10");
    // The record exists but cannot be compared, so even 2.0, signed later, is refused. Taking it
    // for no record would drop the protection that the record gives.
    QTest::newRow("a version record that holds no version")
            << QByteArray("latest\n") << SignedAt - 1 << QByteArray("2.0") << false
            << UpdateFailure::Reason::VersionUnreadable << "无法读取已安装的版本号" << QByteArray();
    // The time is in order here, so the refusal comes from the build's demand for a version and
    // from nothing else.
    QTest::newRow("a build that requires versions, none stated") << QByteArray() << SignedAt - 1 << QByteArray() << true
                                                                 << UpdateFailure::Reason::VersionMissing
                                                                 << "安装包缺少版本号" << QByteArray();
}

// A release that names its version goes in with it, beside its time, and the window names it;
// one of a lower version than the installed release is refused, whenever it was signed, and the
// installation stays as it was.
void tst_SignedUpdate::releaseVersions()
{
    QFETCH(QByteArray, installedVersion);
    QFETCH(qint64, installedTimestamp);
    QFETCH(QByteArray, packageVersion);
    QFETCH(bool, requireVersion);
    QFETCH(UpdateFailure::Reason, failure);
    QFETCH(QString, shown);
    QFETCH(QByteArray, versionAfter);

    QString comment = timestampComment(SignedAt);
    // Added as a further tab-separated field. A row without a version leaves the comment as the
    // other tests use it, which is how a release without versions looks.
    if (!packageVersion.isEmpty())
        comment += QStringLiteral("\tversion:") + QString::fromLatin1(packageVersion);
    const auto signature = sign(vendorKey, packageBytes, Form::Prehashed, comment);
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    configure = [requireVersion](UpdateSettings &build) { build.requireVersion = requireVersion; };
    makeFlow(server->url("/Tolva.zip").toString());
    const QString record = InstalledVersion::filePath(settings.installFolder);
    if (!installedVersion.isEmpty())
        QVERIFY(writeFile(record, installedVersion));
    if (installedTimestamp >= 0)
        QVERIFY(InstalledTimestamp::write(settings.installFolder, installedTimestamp));
    // Has to be connected after makeFlow() built the flow and before start(), or the signal could
    // be missed.
    QSignalSpy named(flow.get(), &UpdateFlow::installingVersion);

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count() + flow->failed.count(), 1, 15000);
    if (failure != UpdateFailure::Reason::Network) {
        QCOMPARE(flow->failed.count(), 1);
        const auto error = flow->failed.first().first().value<UpdateFailure>();
        QCOMPARE(error.reason, failure);
        QCOMPARE(ProgressDisplay::failureReason(error), shown);
        QCOMPARE(flow->outcome(), RunOutcome::PackageRefused); // exit code 3
        // The version is announced when the installation goes ahead, so a refused package must not
        // have shown one.
        QCOMPARE(named.count(), 0);
        verifyNothingChanged();
        QCOMPARE(readFile(record), installedVersion.isEmpty() ? QByteArray("<missing>") : installedVersion);
        return;
    }
    QCOMPARE(flow->finished.count(), 1);
    FileTree installed = installedTree(settings.installFolder);
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(installed.take(QStringLiteral(".package-version")).trimmed(), versionAfter);
    QCOMPARE(installed, package);
    // A package without a version gives no announcement at all, not one with an empty text.
    QCOMPARE(named.count(), packageVersion.isEmpty() ? 0 : 1);
    if (!packageVersion.isEmpty())
        QCOMPARE(named.first().first().toString(), QString::fromLatin1(packageVersion));
    // A version adds no debug line.
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
}

// The refused package is gone, so the user's Retry fetches it whole again, with its signature.
void tst_SignedUpdate::retryAfterRefusalDownloadsAgain()
{
    const auto good = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(good, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(tamperedBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*good));
    makeFlow(server->url("/Tolva.zip").toString());
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
    verifyNothingChanged();

    // In pieces, so that the new download's progress is reported on its way.
    MiniHttpServer::Response inPieces = MiniHttpServer::resumable(packageBytes);
    // A quarter of the size plus one byte gives four pieces: 1000 bytes would go out as 251, 251,
    // 251 and 247. With 100 ms between them, progress can be reported several times before the
    // end.
    inPieces.pieceSize = packageBytes.size() / 4 + 1;
    inPieces.pieceIntervalMs = 100;
    server->setResponse("/Tolva.zip", inPieces);
    // Connected after the first run has ended and before retry(), so that it holds the reports of
    // the second download alone.
    QSignalSpy progress(flow->downloadWorker(), &Download::signalProgress);
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    FileTree installed = installedTree(settings.installFolder);
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(installed, package);

    // A new download, not the refused one's end: its progress starts from nothing.
    QVERIFY2(progress.count() >= 3, "the pieces arrive far enough apart to be reported one by one");
    // A report holds the bytes so far, the total and the percentage. The last is worked out again
    // from the first two: 250 of 1000 bytes must say 25. A total or percentage that still counted
    // the refused download would not fit.
    for (const QList<QVariant> &report : qAsConst(progress)) {
        const qlonglong bytes = report.at(0).toLongLong();
        QCOMPARE(report.at(1).toLongLong(), qlonglong(packageBytes.size()));
        QCOMPARE(report.at(2).toDouble(), double(bytes) * 100.0 / double(packageBytes.size()));
    }
    QVERIFY(progress.first().at(2).toDouble() < 100.0);

    QStringList paths;
    QByteArrayList ranges;
    for (const MiniHttpServer::Request &request : server->requests()) {
        paths += request.path;
        ranges += request.range;
    }
    // The refused package's signature was fetched once more before the refusal.
    QCOMPARE(paths, (QStringList{ "/Tolva.zip", "/Tolva.zip.minisig", "/Tolva.zip.minisig", "/Tolva.zip",
                                  "/Tolva.zip.minisig" }));
    // The fourth request is the second one for the package. An empty range means that it was asked
    // for whole: nothing of the refused bytes is continued.
    QCOMPARE(ranges.at(3), QByteArray());
}

// Proven is not installed: a validly signed package that does not unpack leaves the recorded
// time of the installation that is still there, so that the next update is compared with it.
void tst_SignedUpdate::failedInstallationKeepsTheInstalledTimestamp()
{
    // The signature is made over these very bytes and is good, so the run passes the check and
    // fails later, at the unpacking.
    const QByteArray notAnArchive = "validly signed, but no ZIP archive";
    const auto signature = sign(vendorKey, notAnArchive, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(notAnArchive));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    makeFlow(server->url("/Tolva.zip").toString());
    // A hundred seconds older than the package, which therefore counts as newer. The value also
    // differs from SignedAt, so that the check below can tell whether the record was rewritten.
    QVERIFY(InstalledTimestamp::write(settings.installFolder, SignedAt - 100));

    flow->start();
    // The run ends with finished although the unpacking failed. That is reported by a signal of
    // its own, and the download's failure signal stays silent.
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->unpackFailed.count(), 1);
    QCOMPARE(flow->failed.count(), 0);
    // Had SignedAt been recorded, the next update would be compared with a package that was never
    // installed.
    QCOMPARE(InstalledTimestamp::read(settings.installFolder), std::optional<qint64>(SignedAt - 100));
    FileTree installed = installedTree(settings.installFolder);
    installed.remove(QStringLiteral(".package-timestamp"));
    QCOMPARE(installed, previousInstallation);
}

// Failures of the signature's transfer are the network's: tried again automatically, shown
// with their reason when final, and never a reason to fetch the complete package again.
void tst_SignedUpdate::signatureFetchIsTriedLikeThePackage()
{
    const auto good = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(good, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    // A 403 counts as final: the failure comes without an automatic retry, as the single pending
    // signal of the whole test, caused by the 503 later on, shows.
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::status(403, "forbidden"));
    makeFlow(server->url("/Tolva.zip").toString());

    // First a final failure: the package waits, complete, behind the previous one.
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, UpdateFailure::Reason::HttpStatus);
    QCOMPARE(error.httpStatus, 403);
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip")), OlderPackage);
    // The complete package stays under its .part name because it is not proven yet. Keeping it is
    // what lets the retry go on with the signature alone.
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip.part")), packageBytes);
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);
    // The text has 27 characters with its final space; what follows it is the detail of the
    // failure, which is left out of the comparison.
    QCOMPARE(log->debugLines().last().left(27), QStringLiteral("Signature download failed: "));

    // Then a busy server, tried again by itself, and the update.
    MiniHttpServer::Response busyOnce = MiniHttpServer::ok(*good);
    // One fault and then the normal answer: the first request gets a 503, the second the
    // signature.
    busyOnce.faults = { MiniHttpServer::Fault::unavailable(0) };
    server->setResponse("/Tolva.zip.minisig", busyOnce);
    flow->retry();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->pending.count(), 1);
    QCOMPARE(flow->pending.first().first().value<UpdateFailure>().httpStatus, 503);
    // Four requests for the run and its retry: the package once, then its signature answered with
    // 403, with 503 and at last with the file.
    QCOMPARE(server->requestedPaths(), (QStringList{ "/Tolva.zip", "/Tolva.zip.minisig", "/Tolva.zip.minisig",
                                                     "/Tolva.zip.minisig" }));
    FileTree installed = installedTree(settings.installFolder);
    installed.remove(QStringLiteral(".package-timestamp"));
    QCOMPARE(installed, package);
}

void tst_SignedUpdate::packageLeftAtItsCheckIsNotFetchedAgain_data()
{
    QTest::addColumn<bool>("replacedMeanwhile"); // the server has another package at the next start

    QTest::newRow("the same package on the server: only its last byte again") << false;
    QTest::newRow("another package on the server: downloaded whole") << true;
}

// The window closed while the signature was fetched leaves the complete package at its .part
// with its record. The next start takes it straight to its check: the server only confirms,
// with the package's last byte under its validator, that it still has the same package.
void tst_SignedUpdate::packageLeftAtItsCheckIsNotFetchedAgain()
{
    // Plays two program starts in one test: the first flow is ended while it waits for the
    // signature, the second finds its files in the same temporary folder.
    QFETCH(bool, replacedMeanwhile);

    FileTree nextTree = package;
    nextTree.insert(QStringLiteral("data/readme.txt"), QByteArray("version 3\n").repeated(3000));
    const QString nextPath = keys.filePath(QStringLiteral("next.zip"));
    QVERIFY(writePackage(nextPath, nextTree));
    const QByteArray nextBytes = readFile(nextPath);
    const QByteArray served = replacedMeanwhile ? nextBytes : packageBytes;
    // Made for the package that the second start will end up with, which differs from the first
    // one when the server's package is replaced. The first start never gets to see it.
    const auto signature = sign(vendorKey, served, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));

    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    MiniHttpServer::Response hanging = MiniHttpServer::ok(*signature);
    // The server takes the request and sends none of the body, so the flow is held at the point
    // where the package is complete and its signature is not there.
    hanging.faults = { MiniHttpServer::Fault::stall(0) };
    server->setResponse("/Tolva.zip.minisig", hanging);
    makeFlow(server->url("/Tolva.zip").toString());
    flow->start();
    // The request for the signature is the sign that the package has arrived whole; closing
    // earlier would leave a partial file and test something else.
    QTRY_COMPARE_WITH_TIMEOUT(server->requestedPaths(), (QStringList{ "/Tolva.zip", "/Tolva.zip.minisig" }), 15000);
    // The window's close during a download ends the program: the flow goes with it.
    QVERIFY(flow->close());
    // Destroys the first flow as the program's end would. The second one can then know nothing but
    // what is in the files.
    flow.reset();
    const QString part = settings.tempFolder + QStringLiteral("/Tolva.zip.part");
    QCOMPARE(readFile(part), packageBytes);
    // The record beside the .part is what the next start needs to ask whether the server still has
    // the same package. Without it the bytes could not be matched to a release.
    QVERIFY(QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva.zip.resume")));
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);

    if (replacedMeanwhile)
        server->setResponse("/Tolva.zip", MiniHttpServer::resumable(nextBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    // The server counts over the whole test, so requests and bytes of the second start are told
    // apart by subtracting what came before it.
    const int requestsBefore = server->requests().size();
    const qint64 sentBefore = server->bodyBytesSent();
    // Writes the previous installation and the older package again and leaves .part and .resume
    // where they are, which is the situation under test.
    makeFlow(server->url("/Tolva.zip").toString());
    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->failed.count(), 0);

    const QList<MiniHttpServer::Request> requests = server->requests().mid(requestsBefore);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).path, QStringLiteral("/Tolva.zip"));
    // Asks for the last byte alone: for a package of 1000 bytes the range is "bytes=999-". A range
    // must name at least one byte, so a complete file is confirmed by repeating its end.
    QCOMPARE(requests.at(0).range, "bytes=" + QByteArray::number(packageBytes.size() - 1) + '-');
    // With this header a server sends the range only while its file is still the one named; for
    // another file it sends the whole new one. One request thus settles both rows.
    QVERIFY(!requests.at(0).ifRange.isEmpty());
    QCOMPARE(requests.at(1).path, QStringLiteral("/Tolva.zip.minisig"));
    // One byte if the package was confirmed, the complete new package if it was not. The sum below
    // has to match exactly, so bytes fetched without need would show.
    const qint64 packageBytesServed = replacedMeanwhile ? nextBytes.size() : 1;
    QCOMPARE(server->bodyBytesSent() - sentBefore, packageBytesServed + signature->size());

    FileTree installed = installedTree(settings.installFolder);
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(installed, replacedMeanwhile ? nextTree : package);
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip")), served);
    QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden), QStringList{ "Tolva.zip" });
}

void tst_SignedUpdate::pinnedAuthoritiesGuardBothFiles_data()
{
    QTest::addColumn<bool>("signatureElsewhere"); // the signature redirected to another CA's server
    QTest::addColumn<bool>("installed");

    QTest::newRow("package and signature from the pinned authority's server") << false << true;
    QTest::newRow("signature redirected to another authority's server") << true << false;
}

// Both servers run on this machine with certificates for its address. They differ in the authority
// behind the certificate, which makes the authority the thing that is tested.
void tst_SignedUpdate::pinnedAuthoritiesGuardBothFiles()
{
    QFETCH(bool, signatureElsewhere);
    QFETCH(bool, installed);
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS support in the network layer");
    if (!TestCertificates::available())
        QSKIP("The openssl tool is not installed");

    TestCertificates certificates(sandbox->filePath(QStringLiteral("certificates")));
    QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("certificates"))));
    // Both authorities come before the server certificates they sign, and both servers carry the
    // address as an alternative name. The name check therefore passes for each, and a failure has
    // to come from the authority.
    QVERIFY2(certificates.makeAuthority("vendor") && certificates.makeAuthority("other")
                     && certificates.makeServer("updates", "vendor", { QStringLiteral("IP:127.0.0.1") })
                     && certificates.makeServer("elsewhere", "other", { QStringLiteral("IP:127.0.0.1") }),
             qPrintable(certificates.errorString()));
    // The other authority is one the system would trust: only the pinning keeps it out.
    const QSslConfiguration systemDefault = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = systemDefault;
    trusting.addCaCertificate(certificates.certificate("other"));
    QSslConfiguration::setDefaultConfiguration(trusting);
    // The default configuration belongs to the whole process. The guard puts it back on every way
    // out, a failed check and the early return included, so that later tests do not trust the
    // other authority.
    const auto restore = qScopeGuard([&systemDefault] { QSslConfiguration::setDefaultConfiguration(systemDefault); });

    const auto good = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(good, qPrintable(MinisignTool::lastError()));
    MiniTlsServer updates(certificates.certificate("updates"), certificates.privateKey("updates"));
    MiniTlsServer elsewhere(certificates.certificate("elsewhere"), certificates.privateKey("elsewhere"));
    QVERIFY(updates.isListening() && elsewhere.isListening());
    updates.setResponse("/Tolva.zip", { 200, packageBytes, {} });
    elsewhere.setResponse("/Tolva.zip.minisig", { 200, *good, {} });
    // The redirect itself comes from the pinned server and is obeyed; it is the connection to its
    // target that has to be held to the same authority.
    if (signatureElsewhere)
        updates.setResponse("/Tolva.zip.minisig",
                            { 302, QByteArray(), { { "Location", elsewhere.url("/Tolva.zip.minisig").toEncoded() } } });
    else
        updates.setResponse("/Tolva.zip.minisig", { 200, *good, {} });

    // The vendor authority's certificate is all the build is given. The other authority is known
    // to the system configuration set above and to nothing else.
    makeFlow(updates.url("/Tolva.zip").toString(), certificates.pem("vendor"));
    flow->start();
    if (installed) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
        QVERIFY(installedTree(settings.installFolder).contains(QStringLiteral("TolvaClient2.exe")));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 15000);
    QCOMPARE(flow->failed.first().first().value<UpdateFailure>().reason, UpdateFailure::Reason::Tls);
    QCOMPARE(flow->pending.count(), 0);
    // No request reached the second server: the connection was given up during the handshake,
    // before a path was sent.
    QCOMPARE(elsewhere.requestedPaths(), QStringList());
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip")), OlderPackage);
}

namespace {

// A package of zip's with the programs of the shortcuts and data worth not fetching again.
PackageFiles incrementalFiles(const QByteArray &readme)
{
    PackageFiles files;
    // Takes the files of the common package, but with the readme the caller wants. Two releases
    // built here differ in that one entry, so it alone has to be fetched.
    for (auto it = package.cbegin(); it != package.cend(); ++it)
        files.append({ it.key(), it.key() == QLatin1String("data/readme.txt") ? readme : it.value(), {} });
    // A million random bytes hardly compress, so the entry is large in the archive as well. Made
    // from the same arguments for both releases, it is equal in them and can be copied from the
    // previous package.
    files.append({ QStringLiteral("data/maps/first.map"), PackageFixture::randomBytes(1000000, 1), {} });
    return files;
}

// One bit of an entry: in its data, which neither its header nor its directory record shows,
// or in its local header's modification time, which its directory record does not hold.
QByteArray withBitFlipped(QByteArray archive, const QByteArray &entryName, bool inData)
{
    // Works on the function's own copy of the archive. The buffer is closed again before the bytes
    // are changed, and the layout read through it gives the offsets.
    QBuffer buffer(&archive);
    buffer.open(QIODevice::ReadOnly);
    const std::optional<PackageLayout> layout = PackageLayout::readFile(buffer, nullptr);
    buffer.close();
    for (const PackageEntry &entry : layout->entries()) {
        if (entry.directory.name != entryName)
            continue;
        const qint64 offset = entry.directory.localHeaderOffset;
        // With inData the byte lies 1000 bytes into the entry's data, so the entry has to be
        // longer than that, as the map with its million bytes is. Otherwise it is the modification
        // time, 10 bytes into the local header.
        const int at = int(inData ? offset + entry.localHeader.size() + 1000 : offset + 10);
        archive[at] = char(archive[at] ^ 0x01);
    }
    return archive;
}

} // namespace

// A run may have two attempts, the assembly and then the whole package. The rows say what is
// spoiled for them, whether the second one follows and whether the run ends in an installation.
void tst_SignedUpdate::assembledPackageIsProvenToo_data()
{
    QTest::addColumn<bool>("previousDamaged"); // a bit of an unchanged entry's data
    QTest::addColumn<int>("tampered");         // on the server: 0 no, 1 the changed entry, 2 an unchanged one
    QTest::addColumn<bool>("wholeAfter");      // the assembled package refused, the whole one fetched
    QTest::addColumn<bool>("installed");

    QTest::newRow("proven: only what changed is fetched") << false << 0 << false << true;
    // The check of the copied entries sees the damage before the signature is fetched, and
    // the whole package, proven in its turn, is installed.
    QTest::newRow("previous package damaged: the whole package follows") << true << 0 << true << true;
    // The flipped bit arrives with the fetched ranges and again with the whole package, since the
    // server has no other bytes. The signature refuses both.
    QTest::newRow("changed entry tampered on the server: refused either way") << false << 1 << true << false;
    // What is copied is what was signed: the tampered bytes never arrive.
    QTest::newRow("unchanged entry tampered on the server: the signed package") << false << 2 << false << true;
}

// With a key, a package assembled from the previous one is proven by its signature before it
// replaces the previous package, as a downloaded one is.
void tst_SignedUpdate::assembledPackageIsProvenToo()
{
    QFETCH(bool, previousDamaged);
    QFETCH(int, tampered);
    QFETCH(bool, wholeAfter);
    QFETCH(bool, installed);

    const QByteArray readme = QByteArray("version 2\n").repeated(3000);
    const QByteArray previousBytes = PackageFixture::makePackage(incrementalFiles("version 1\n"));
    const QByteArray nextBytes = PackageFixture::makePackage(incrementalFiles(readme));
    QVERIFY(!previousBytes.isEmpty() && !nextBytes.isEmpty());
    // Signs the untouched new package in every row, whatever the server hands out. A run can
    // therefore install only by arriving at exactly these bytes.
    const auto signature = sign(vendorKey, nextBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));

    RangeFileServer files;
    QVERIFY(files.isListening());
    // Case 1 changes the readme's local header, which has to be fetched because the entry is new.
    // Case 2 changes the map's data, which is copied from the previous package and not asked for.
    const QByteArray served = tampered == 1 ? withBitFlipped(nextBytes, "data/readme.txt", false)
            : tampered == 2                 ? withBitFlipped(nextBytes, "data/maps/first.map", true)
                                            : nextBytes;
    files.setFile(QStringLiteral("/Tolva.zip"), served);
    files.setFile(QStringLiteral("/Tolva.zip.minisig"), *signature);
    makeFlow(files.url(QStringLiteral("/Tolva.zip")).toString());
    const QString previousPath = settings.tempFolder + QStringLiteral("/Tolva.zip");
    const QByteArray previous = previousDamaged ? withBitFlipped(previousBytes, "data/maps/first.map", true)
                                                : previousBytes;
    // Replaces the text that makeFlow() wrote there: an assembly needs a real archive whose
    // entries it can copy.
    QVERIFY(writeFile(previousPath, previous));

    flow->start();
    QTRY_VERIFY_WITH_TIMEOUT(flow->finished.count() + flow->failed.count() == 1, 20000);

    // Ranges of the package and its signature; after a refused assembly, the whole package
    // and its signature once more. A previous package that fails its own check is refused
    // before the signature is fetched.
    QStringList requests;
    int stagingTails = 0;
    for (const RangeFileServer::Request &request : files.requests()) {
        // The chunk index, asked for beside the ranges: this server has none.
        if (request.path == QStringLiteral("/Tolva.zip.index"))
            continue;
        // Tells requests apart by their range: a suffix range reads the archive's end, no range
        // reads the whole file, and anything else is a fetch of single parts.
        const QString kind = request.range.startsWith("bytes=-") ? QStringLiteral(" tail")
                : request.range.isEmpty()                        ? QStringLiteral(" whole")
                                                                 : QStringLiteral(" ranges");
        // The whole download reads the package's end too, beside it, for the staging.
        if (!requests.isEmpty() && kind == QLatin1String(" tail")) {
            ++stagingTails;
            continue;
        }
        // Equal requests in a row become one entry. How many ranges the assembly asks for depends
        // on the layout, and a bad signature is fetched twice running; neither is what this list
        // should fix.
        if (requests.isEmpty() || requests.last() != request.path + kind)
            requests += request.path + kind;
    }
    // For the tampered readme this gives five entries: tail, ranges, signature, then whole package
    // and signature. A damaged previous package gives four, as its assembly fails before a
    // signature is asked for.
    QStringList expected{ "/Tolva.zip tail", "/Tolva.zip ranges" };
    if (!previousDamaged)
        expected += QStringLiteral("/Tolva.zip.minisig whole");
    if (wholeAfter)
        expected += QStringList{ "/Tolva.zip whole", "/Tolva.zip.minisig whole" };
    QCOMPARE(requests, expected);
    QCOMPARE(stagingTails, wholeAfter ? 1 : 0);

    const QStringList lines = log->debugLines();
    if (!installed) {
        QCOMPARE(flow->failed.count(), 1);
        QCOMPARE(flow->failed.first().first().value<UpdateFailure>().reason, UpdateFailure::Reason::SignatureInvalid);
        QCOMPARE(readFile(previousPath), previous);
        QVERIFY(!QFileInfo::exists(previousPath + QStringLiteral(".part")));
        QCOMPARE(installedTree(settings.installFolder), previousInstallation);
        // Two attempts were made but one line is written: the refused assembly stays silent, and
        // the reason is given when the whole package is refused too.
        QCOMPARE(lines.filter(QStringLiteral("Package signature")).size(), 1);
        QVERIFY2(lines.last().startsWith(QLatin1String("Package signature: bad signature")), qPrintable(lines.last()));
        return;
    }
    QCOMPARE(flow->finished.count(), 1);
    FileTree installedFiles = installedTree(settings.installFolder);
    QCOMPARE(installedFiles.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    FileTree expectedTree;
    for (const PackageFile &file : incrementalFiles(readme))
        expectedTree.insert(file.name, file.content);
    QCOMPARE(installedFiles, expectedTree);
    // The assembled file must equal the published archive byte for byte, not merely unpack to the
    // same tree, since the signature is over the archive.
    QCOMPARE(readFile(previousPath), nextBytes);
    QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden), QStringList{ "Tolva.zip" });
    // In the row with the damaged previous package an attempt failed, yet the run succeeded, so no
    // refusal may stand in its log.
    QCOMPARE(lines.filter(QStringLiteral("Package signature")), QStringList());
    QCOMPARE(lines.last(), QStringLiteral("Zip ret:  0"));
    if (!wholeAfter)
        QCOMPARE(lines.mid(0, 2), (QStringList{ "Finished", "Download finished." }));
}

namespace {

// Like timestampComment() but with the further fields chosen by the caller. The number goes in
// first and the free text second, so a percent sign in the text would not be taken for a place to
// fill. commentAt(5, "expires:9") gives "timestamp:5", a tab and "expires:9".
QString commentAt(qint64 timestamp, const QString &more)
{
    return QStringLiteral("timestamp:%1\t%2").arg(timestamp).arg(more);
}

} // namespace

void tst_SignedUpdate::refusedForWhatTheSignatureSays_data()
{
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("product"); // the build's; empty: none
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("requireExpiry");
    QTest::addColumn<UpdateFailure::Reason>("failure"); // Network: installed
    QTest::addColumn<QString>("reason");

    // These rows need the real clock, because expiry and signing time are compared with the
    // present. The fixed SignedAt would drift past any expiry set around it.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Valid for 30 days of 86400 seconds, and complete for a build that demands everything. Rows
    // that spoil one field work on a copy of this text, so the others stay right.
    const QString fresh = QStringLiteral("expires:%1\tproduct:tolva\tchannel:stable").arg(now + 30 * 86400);
    const auto installed = UpdateFailure::Reason::Network;

    QTest::newRow("fresh, for this product and channel") << commentAt(now - 60, fresh) << "tolva" << "stable" << true
                                                         << installed << QString();
    // Signed 40 days ago and expired for 10. The build does not require an expiry here, which
    // shows that one that is stated counts all the same.
    QTest::newRow("freeze: the last release replayed after its expiry")
            << commentAt(now - 40 * 86400, QStringLiteral("expires:%1").arg(now - 10 * 86400)) << "" << "" << false
            << UpdateFailure::Reason::SignatureExpired << "Package signature: expired";
    QTest::newRow("no expiry where the build requires one") << commentAt(now - 60, QStringLiteral("file:Tolva.zip"))
                                                            << "" << "" << true << UpdateFailure::Reason::SignatureInvalid
                                                            << "Package signature: no expiry";
    // The stated product begins with the build's own name, so a comparison by prefix would let it
    // through. The names have to be equal.
    QTest::newRow("signed for another product") << commentAt(now - 60, QString(fresh).replace("tolva", "tolva-editor"))
                                                << "tolva" << "stable" << true << UpdateFailure::Reason::WrongProduct
                                                << "Package signature: wrong product";
    // A wrong channel has its own debug line but shares the failure reason with a wrong product.
    QTest::newRow("signed for the test channel") << commentAt(now - 60, QString(fresh).replace("stable", "beta"))
                                                 << "tolva" << "stable" << true << UpdateFailure::Reason::WrongProduct
                                                 << "Package signature: wrong channel";
    // The expiry is still ahead and product and channel fit, so the time a week from now is the
    // only fault. If it were installed, its time would be recorded and honest packages signed
    // before then would count as older.
    QTest::newRow("fast-forward: signed for next week") << commentAt(now + 7 * 86400, fresh) << "tolva" << "stable"
                                                        << true << UpdateFailure::Reason::SignatureInvalid
                                                        << "Package signature: from the future";
}

// What the trusted comment says decides as much as the signature itself: refused packages
// change nothing and say why, in the window's words.
void tst_SignedUpdate::refusedForWhatTheSignatureSays()
{
    QFETCH(QString, comment);
    QFETCH(QString, product);
    QFETCH(QString, channel);
    QFETCH(bool, requireExpiry);
    QFETCH(UpdateFailure::Reason, failure);
    QFETCH(QString, reason);

    const auto signature = sign(vendorKey, packageBytes, Form::Prehashed, comment);
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    // Captures the fetched values by reference. That holds because makeFlow() calls the function
    // at once, while they exist; init() clears it before the next row.
    configure = [&](UpdateSettings &build) {
        build.product = product;
        build.channel = channel;
        build.requireExpiry = requireExpiry;
    };
    makeFlow(server->url("/Tolva.zip").toString());

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count() + flow->failed.count(), 1, 15000);
    if (failure == UpdateFailure::Reason::Network) {
        QCOMPARE(flow->finished.count(), 1);
        QVERIFY(installedTree(settings.installFolder).contains(QStringLiteral("TolvaClient2.exe")));
        QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
        return;
    }
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, failure);
    QCOMPARE(flow->pending.count(), 0);
    QVERIFY2(log->debugLines().last().startsWith(reason), qPrintable(log->debugLines().last()));
    // The transfer's two lines and the reason: what the comment says is judged on the first fetch,
    // with no further attempt written down.
    QCOMPARE(log->debugLines().size(), 3);
    verifyNothingChanged();
}

namespace {

// One entry to a line, after the format line and the version. keyListText(2, { b }, { a }) gives
// "tolva-keys 1", "version 2", a release line with b and a revoked line with a. The extra text
// goes last and gets no line end of its own.
QByteArray keyListText(qint64 version, const QList<QByteArray> &release, const QList<QByteArray> &revoked = {},
                       const QByteArray &more = QByteArray())
{
    QByteArray text = "tolva-keys 1\nversion " + QByteArray::number(version) + "\n";
    for (const QByteArray &key : release)
        text += "release " + key + "\n";
    for (const QByteArray &key : revoked)
        text += "revoked " + key + "\n";
    return text + more;
}

} // namespace

// A row names the list the server has, who signed it and the package, and what the installation
// recorded before. The last columns then hold both records after the run, as a list and a package
// are accepted separately.
void tst_SignedUpdate::keyListNamesTheKeys_data()
{
    QTest::addColumn<QByteArray>("keyList");      // empty: the server has none
    QTest::addColumn<QString>("keyListSigner");   // "root", or a release key's name
    QTest::addColumn<QString>("packageSigner");   // "A" or "B"
    QTest::addColumn<qint64>("seenVersion");      // -1: no key list accepted before
    QTest::addColumn<qint64>("installedTimestamp");
    QTest::addColumn<QString>("reason");          // empty: installed
    QTest::addColumn<qint64>("versionAfter");     // -1: none recorded
    QTest::addColumn<qint64>("timestampAfter");
    QTest::addColumn<qint64>("buildFloor");       // the build's lowest key list version

    // A is the vendor key and B the other key. Neither is known to the build in this test, which
    // carries the root key alone, so the list has to introduce them.
    const QByteArray a = vendorKey.publicKeyLine;
    const QByteArray b = otherKey.publicKeyLine;
    const qint64 none = -1;
    const qint64 before = SignedAt - 86400;

    QTest::newRow("the list names A, the package is A's") << keyListText(1, { a }) << "root" << "A" << none << before
                                                          << QString() << qint64(1) << SignedAt << qint64(0);
    // The list is proven and its version 1 is recorded although the package is refused. The
    // installed time stays, as it belongs to packages.
    QTest::newRow("arbitrary package: a key the list does not name") << keyListText(1, { a }) << "root" << "B" << none
                                                                     << before << "Package signature: wrong key id"
                                                                     << qint64(1) << before << qint64(0);
    QTest::newRow("key rotated: B's package after the list that names B") << keyListText(2, { b }, { a }) << "root"
                                                                          << "B" << qint64(1) << before << QString()
                                                                          << qint64(2) << SignedAt << qint64(0);
    // The key is known but withdrawn, which gets a line of its own. Version 2 is recorded in spite
    // of the refusal, so that the older list, which still names A, cannot be offered afterwards.
    QTest::newRow("revoked key: A's package after the rotation") << keyListText(2, { b }, { a }) << "root" << "A"
                                                                 << qint64(1) << before
                                                                 << "Package signature: revoked key" << qint64(2)
                                                                 << before << qint64(0);
    // Version 1 is properly signed, and the package would be proven by it. It is refused because 2
    // was accepted before, and the record stays at 2.
    QTest::newRow("key list rolled back to the one that names A") << keyListText(1, { a }) << "root" << "A" << qint64(2)
                                                                  << before << "Package signature: key list rolled back"
                                                                  << qint64(2) << before << qint64(0);
    // Version 3 is higher than the 2 seen before and names both keys, so the signer is the only
    // fault. Being a release key does not allow A to name keys, and the version of an unproven
    // list is not recorded.
    QTest::newRow("key list signed by a release key") << keyListText(3, { a, b }) << "A" << "B" << qint64(2) << before
                                                      << "Package signature: key list not signed by a root key"
                                                      << qint64(2) << before << qint64(0);
    QTest::newRow("no key list on the server") << QByteArray() << "root" << "A" << none << before
                                               << "Package signature: key list missing" << none << before << qint64(0);

    // A stolen key signed a time far ahead, and every honest package was older since: a newer
    // list says so explicitly and lowers the recorded time once.
    // A fresh installation, whose record names no list yet, takes no list older than the
    // build's floor: not the old one that still names a key revoked since. Neither does an
    // installation that recorded an older one.
    const qint64 unreadable = -2;
    // Like -2 this is no version but a sign for the test function, which puts a folder where the
    // record would be; for -2 it writes a text that is no number. Both are read back as no value,
    // hence the expected -1 afterwards.
    const qint64 folderInItsWay = -3;
    QTest::newRow("fresh installation, a list older than the build's floor")
            << keyListText(1, { a }) << "root" << "A" << none << before << "Package signature: key list rolled back"
            << none << before << qint64(2);
    // The floor is inclusive: version 2 against a floor of 2 is accepted. Together with the row
    // before it, where 1 is refused, this fixes the edge.
    QTest::newRow("fresh installation, the list of the build's floor")
            << keyListText(2, { a }) << "root" << "A" << none << before << QString() << qint64(2) << SignedAt << qint64(2);
    // The list equals the recorded version, which alone would let it pass; the build's floor of 2
    // is higher and decides. Both limits have to be met.
    QTest::newRow("a recorded version below the build's floor, a list below it too")
            << keyListText(1, { a }) << "root" << "A" << qint64(1) << before << "Package signature: key list rolled back"
            << qint64(1) << before << qint64(2);
    // A record that cannot be read could have held any version: never taken for none.
    QTest::newRow("the recorded version unreadable") << keyListText(2, { a }) << "root" << "A" << unreadable << before
                                                     << "Package signature: key list rolled back" << none << before
                                                     << qint64(0);
    QTest::newRow("a folder where the version is recorded") << keyListText(2, { a }) << "root" << "A" << folderInItsWay
                                                            << before << "Package signature: key list rolled back"
                                                            << none << before << qint64(0);

    // The list lowers the recorded time to one second before the package, so that a package signed
    // at SignedAt is newer than it. The line ends without a line end and has to be read like that.
    const QByteArray lowering = keyListText(3, { b }, { a }, "lower-timestamp-floor " + QByteArray::number(SignedAt - 1));
    // The record is 300 days ahead of the package. List 3 is newer than the 2 seen before, so the
    // record falls to SignedAt - 1, the package passes, and its own time is recorded.
    QTest::newRow("timestamp floor lowered by a newer list") << lowering << "root" << "B" << qint64(2)
                                                             << SignedAt + 300 * 86400 << QString() << qint64(3)
                                                             << SignedAt << qint64(0);
    // The same list again, now with 3 as the version seen. It is still valid, since an equal
    // version is no step back, but its lowering does not apply a second time: the package is older
    // than the record and is refused.
    QTest::newRow("timestamp floor of a list taken before: no second lowering")
            << lowering << "root" << "B" << qint64(3) << SignedAt + 300 * 86400
            << "Package signature: older than installed" << qint64(3) << SignedAt + 300 * 86400 << qint64(0);
}

// With root keys the key list beside the package names the release keys: fetched, proven and
// checked against the version seen before, ahead of the package's signature.
void tst_SignedUpdate::keyListNamesTheKeys()
{
    QFETCH(QByteArray, keyList);
    QFETCH(QString, keyListSigner);
    QFETCH(QString, packageSigner);
    QFETCH(qint64, seenVersion);
    QFETCH(qint64, installedTimestamp);
    QFETCH(QString, reason);
    QFETCH(qint64, versionAfter);
    QFETCH(qint64, timestampAfter);
    QFETCH(qint64, buildFloor);

    const MinisignTool::KeyPair &packageKey = packageSigner == QLatin1String("A") ? vendorKey : otherKey;
    // Names other than root stand for a release key here, so the row with A as the signer gets a
    // sound signature by a key that may not sign lists.
    const MinisignTool::KeyPair &listKey = keyListSigner == QLatin1String("root") ? rootKey : vendorKey;
    const auto signature = sign(packageKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    // An empty list leaves both of its files out, so that the server answers as one that has never
    // had a key list.
    if (!keyList.isEmpty()) {
        const auto listSignature = sign(listKey, keyList, Form::Prehashed);
        QVERIFY2(listSignature, qPrintable(MinisignTool::lastError()));
        server->setResponse("/Tolva.keys", MiniHttpServer::ok(keyList));
        server->setResponse("/Tolva.keys.minisig", MiniHttpServer::ok(*listSignature));
    }
    configure = [this, buildFloor](UpdateSettings &build) {
        // The vendor key must go, or the build would know A without the list and the rows could
        // not show that the list decides.
        build.publicKey.clear();
        build.rootKeys = QStringList{ QString::fromLatin1(rootKey.publicKeyLine) };
        build.minimumKeysVersion = buildFloor;
    };
    makeFlow(server->url("/Tolva.zip").toString());
    const KeyListVersion version(settings.installFolder);
    // Three ways of setting the record: a proper version, a file whose text is no number, and a
    // folder in its place. With -1 none of them applies and the record is absent.
    if (seenVersion >= 0)
        QVERIFY(version.write(seenVersion));
    else if (seenVersion == -2)
        QVERIFY(writeFile(version.filePath(), "two\n"));
    else if (seenVersion == -3)
        QVERIFY(QDir().mkpath(version.filePath()));
    QVERIFY(InstalledTimestamp::write(settings.installFolder, installedTimestamp));

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count() + flow->failed.count(), 1, 15000);
    // Both records are read before the outcome is looked at, because a refused package can still
    // have raised the list's version. A missing and an unreadable record both read as -1.
    QCOMPARE(version.read().value.value_or(-1), versionAfter);
    QCOMPARE(InstalledTimestamp::read(settings.installFolder).value_or(-1), timestampAfter);
    if (reason.isEmpty()) {
        QCOMPARE(flow->finished.count(), 1);
        FileTree installed = installedTree(settings.installFolder);
        installed.remove(QStringLiteral(".package-timestamp"));
        installed.remove(QStringLiteral(".keys-version"));
        QCOMPARE(installed, package);
        // The same debug lines as without a key list, and nothing left over beside the package.
        QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
        // The list and its signature come after the package and before the package's signature:
        // the keys have to be settled before anything can be held against them.
        QCOMPARE(server->requestedPaths(),
                 (QStringList{ "/Tolva.zip", "/Tolva.keys", "/Tolva.keys.minisig", "/Tolva.zip.minisig" }));
        // Every request, the read of the package's end too, asks the caches on the way to
        // ask this server.
        for (const MiniHttpServer::Request &request : server->requests() + server->suffixRangeRequests()) {
            QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache"));
            QCOMPARE(request.headers.value("pragma"), QByteArray("no-cache"));
        }
        QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden), QStringList{ "Tolva.zip" });
        return;
    }
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    // A missing list has the same reason as a missing signature, since either leaves the package
    // without proof. An older package keeps its own reason, and the remaining rows count as
    // invalid signatures.
    QCOMPARE(error.reason, keyList.isEmpty()                            ? UpdateFailure::Reason::SignatureMissing
                           : reason.contains(QLatin1String("older than installed")) ? UpdateFailure::Reason::OlderThanInstalled
                                                                                : UpdateFailure::Reason::SignatureInvalid);
    QCOMPARE(flow->pending.count(), 0);
    const QStringList lines = log->debugLines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.last().startsWith(reason), qPrintable(lines.last()));
    verifyNothingChanged();
}

// A busy server, or a broken connection, while the key list is fetched: tried again by itself
// within the round, resuming with what is missing, never a reason to fetch the package again.
void tst_SignedUpdate::keyListFetchIsTriedLikeThePackage()
{
    const QByteArray keyList = keyListText(1, { vendorKey.publicKeyLine });
    const auto listSignature = sign(rootKey, keyList, Form::Prehashed);
    const auto signature = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(listSignature && signature, qPrintable(MinisignTool::lastError()));
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    MiniHttpServer::Response busyOnce = MiniHttpServer::ok(keyList);
    // A 503 for the first request; the second gets the list.
    busyOnce.faults = { MiniHttpServer::Fault::unavailable(0) };
    server->setResponse("/Tolva.keys", busyOnce);
    MiniHttpServer::Response brokenOnce = MiniHttpServer::resumable(*listSignature);
    // Breaks the connection after 20 bytes of the list's signature. The response can be resumed,
    // so the next request should ask for the rest from byte 20 on.
    brokenOnce.faults = { MiniHttpServer::Fault::drop(20) };
    server->setResponse("/Tolva.keys.minisig", brokenOnce);
    configure = [this](UpdateSettings &build) {
        build.rootKeys = QStringList{ QString::fromLatin1(rootKey.publicKeyLine) };
    };
    makeFlow(server->url("/Tolva.zip").toString());

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count(), 1, 15000);
    QCOMPARE(flow->failed.count(), 0);
    // One pending retry for the busy answer and one for the broken connection, in two different
    // files of the same run.
    QCOMPARE(flow->pending.count(), 2);
    QCOMPARE(server->requestedPaths(), (QStringList{ "/Tolva.zip", "/Tolva.keys", "/Tolva.keys", "/Tolva.keys.minisig",
                                                     "/Tolva.keys.minisig", "/Tolva.zip.minisig" }));
    // The fifth request is the second one for the list's signature. It starts at byte 20, so the
    // bytes that arrived before the break were kept.
    QCOMPARE(server->requests().at(4).range, QByteArray("bytes=20-"));
    const QStringList lines = log->debugLines();
    QCOMPARE(lines.filter(QStringLiteral("Key list download failed: ")).size(), 2);
    QCOMPARE(lines.last(), QStringLiteral("Zip ret:  0"));
    QCOMPARE(KeyListVersion(settings.installFolder).read().value, std::optional<qint64>(1));
}

void tst_SignedUpdate::firstInstallationWithRootKeys_data()
{
    QTest::addColumn<bool>("ranges");           // the server serves ranges: staged while downloading
    QTest::addColumn<QString>("packageSigner");  // "A", the key the list names, or "B"
    QTest::addColumn<QString>("reason");         // empty: installed

    QTest::newRow("staged while downloading") << true << "A" << QString();
    QTest::newRow("installed after the download") << false << "A" << QString();
    QTest::newRow("refused while staging") << true << "B" << "Package signature: wrong key id";
    QTest::newRow("refused after the download") << false << "B" << "Package signature: wrong key id";
}

// A new player: no installation folder yet. The key list is proven, and its version goes into
// the installation with the package's files; a refused package leaves nothing behind, not even
// an installation folder to record the version in.
void tst_SignedUpdate::firstInstallationWithRootKeys()
{
    QFETCH(bool, ranges);
    QFETCH(QString, packageSigner);
    QFETCH(QString, reason);

    // Large enough to arrive well after its directory, so that the staging follows it.
    FileTree tree = package;
    // 524288 random bytes that hardly compress, so the archive stays large and its transfer lasts
    // long enough to be followed.
    tree.insert(QStringLiteral("data/noise.bin"), PackageFixture::randomBytes(512 * 1024, 7));
    const QString path = keys.filePath(QStringLiteral("large.zip"));
    QVERIFY(writePackage(path, tree));
    const QByteArray served = readFile(path);
    // Version 3 lies above the build's floor of 2 that is set below, so the list is acceptable
    // without an installation that recorded one.
    const QByteArray keyList = keyListText(3, { vendorKey.publicKeyLine });
    const auto listSignature = sign(rootKey, keyList, Form::Prehashed);
    const auto signature = sign(packageSigner == QLatin1String("A") ? vendorKey : otherKey, served,
                                Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(listSignature && signature, qPrintable(MinisignTool::lastError()));

    RangeFileServer files;
    QVERIFY(files.isListening());
    files.setRangeSupport(ranges);
    files.setFile(QStringLiteral("/Tolva.zip"), served);
    files.setFile(QStringLiteral("/Tolva.zip.minisig"), *signature);
    files.setFile(QStringLiteral("/Tolva.keys"), keyList);
    files.setFile(QStringLiteral("/Tolva.keys.minisig"), *listSignature);
    // About a second for the package.
    files.setRate(served.size(), RangeFileServer::RateScope::PerConnection);
    const ThreadedServer serving(files);

    // Built by hand and not by makeFlow(), which would write a previous installation and an older
    // package. Here there must be neither, as the check of the folder below makes sure before the
    // run.
    settings = sandboxedSettings(sandbox->path(), files.url(QStringLiteral("/Tolva.zip")).toString());
    settings.rootKeys = QStringList{ QString::fromLatin1(rootKey.publicKeyLine) };
    settings.minimumKeysVersion = 2;
    settings.retryDelaysMs = { 10, 10 };
    QVERIFY(!QFileInfo::exists(settings.installFolder));
    flow = std::make_unique<FlowUnderTest>(settings);
    // Tells which way the run took. Both ways have to lead to the same result, so without this
    // signal a staging that did not happen would go unnoticed.
    QSignalSpy staging(flow.get(), &UpdateFlow::stagingStarted);

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->finished.count() + flow->failed.count(), 1, 15000);
    QCOMPARE(staging.count(), ranges ? 1 : 0);
    if (!reason.isEmpty()) {
        const QStringList lines = log->debugLines();
        QVERIFY2(lines.last().startsWith(reason), qPrintable(lines.join(QLatin1Char('\n'))));
        QTest::qWait(100); // nothing follows on its own
        // No folder at all, not even an empty one: the version of the proven list has no
        // installation to be kept in and is dropped with the refused package.
        QVERIFY(!QFileInfo::exists(settings.installFolder));
        // The place beside the installation folder where files can be unpacked during the
        // download. The rows with ranges started that, so its removal matters for them.
        QVERIFY(!QFileInfo::exists(settings.installFolder + QStringLiteral(".update")));
        QCOMPARE(QDir(settings.tempFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        return;
    }
    QCOMPARE(flow->failed.count(), 0);
    FileTree installed = installedTree(settings.installFolder);
    // The exact content with its line end: the version of the accepted list, written although
    // there was no folder to record it in when the list was proven.
    QCOMPARE(installed.take(QStringLiteral(".keys-version")), QByteArray("3\n"));
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(installed, tree);
    // The list of the other successful runs without its two "true" lines: here there is neither a
    // previous installation nor a previous package to deal with.
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "Zip ret:  0" }));
}

void tst_SignedUpdate::oversizedFilesAreNotReadWhole_data()
{
    QTest::addColumn<QString>("path");
    // The column holds an enumeration that Qt does not know by itself; the metatype declaration at
    // the top of the source lets it be stored in the table and fetched again.
    QTest::addColumn<MiniHttpServer::Framing>("framing");
    QTest::addColumn<QString>("reason");

    const auto declared = MiniHttpServer::Framing::ContentLength;
    const auto endless = MiniHttpServer::Framing::Chunked;
    // Two framings for three files, six rows. With a declared length the size could be judged from
    // the header; in chunks nothing announces it, and the bytes have to be counted as they come.
    for (const auto framing : { declared, endless }) {
        const QString how = framing == declared ? QStringLiteral(", its length declared") : QStringLiteral(", without end");
        QTest::addRow("package signature%s", qPrintable(how)) << "/Tolva.zip.minisig" << framing
                                                              << "Package signature: malformed";
        QTest::addRow("key list%s", qPrintable(how)) << "/Tolva.keys" << framing
                                                     << "Package signature: key list malformed: Tolva.keys";
        QTest::addRow("key list signature%s", qPrintable(how))
                << "/Tolva.keys.minisig" << framing << "Package signature: key list malformed: Tolva.keys.minisig";
    }
}

// Endless data: a small file of the server that does not end is refused, for good, after little
// more than its bound, not read to its end.
void tst_SignedUpdate::oversizedFilesAreNotReadWhole()
{
    QFETCH(QString, path);
    QFETCH(MiniHttpServer::Framing, framing);
    QFETCH(QString, reason);

    const QByteArray keyList = keyListText(1, { vendorKey.publicKeyLine });
    const auto listSignature = sign(rootKey, keyList, Form::Prehashed);
    const auto signature = sign(vendorKey, packageBytes, Form::Prehashed, timestampComment(SignedAt));
    QVERIFY2(listSignature && signature, qPrintable(MinisignTool::lastError()));
    // The four files are valid to begin with, and one of them is replaced below. The run thus gets
    // as far as the oversized file and meets no other fault before it.
    server->setResponse("/Tolva.zip", MiniHttpServer::resumable(packageBytes));
    server->setResponse("/Tolva.zip.minisig", MiniHttpServer::ok(*signature));
    server->setResponse("/Tolva.keys", MiniHttpServer::ok(keyList));
    server->setResponse("/Tolva.keys.minisig", MiniHttpServer::ok(*listSignature));

    // 64 MiB trickled out: far more than any bound, and minutes to send whole.
    const qint64 endlessSize = 64 * 1024 * 1024;
    // 64 MiB in pieces of 16 KiB are 4096 pieces. The content is the same character throughout, so
    // nothing in it could prove anything, however much of it were read.
    MiniHttpServer::Response flood = MiniHttpServer::ok(QByteArray(int(endlessSize), '#'), framing);
    flood.pieceSize = 16 * 1024;
    flood.pieceIntervalMs = 2;
    // Takes the place of the valid answer set above for the same path, so it has to come after it.
    server->setResponse(path, flood);
    configure = [this](UpdateSettings &build) {
        build.rootKeys = QStringList{ QString::fromLatin1(rootKey.publicKeyLine) };
    };
    makeFlow(server->url("/Tolva.zip").toString());

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 20000);
    const auto error = flow->failed.first().first().value<UpdateFailure>();
    QCOMPARE(error.reason, UpdateFailure::Reason::SignatureInvalid);
    // Too long is a final refusal. If it were taken for a transfer to be tried again, the flood
    // would start anew each time.
    QCOMPARE(flow->pending.count(), 0);
    QVERIFY2(log->debugLines().last().startsWith(reason), qPrintable(log->debugLines().last()));
    // What remains without the package is what was sent of the small files. The limit of 1 MiB is
    // a sixty-fourth of the flood, so a run that read on to the end could not stay under it.
    const qint64 smallFiles = server->bodyBytesSent() - packageBytes.size();
    QVERIFY2(smallFiles < 1024 * 1024, qPrintable(QString::number(smallFiles)));
    verifyNothingChanged();
}

// Starts the tests with a core application and no window system. The include after it brings in
// the code Qt generates for the class, which is needed here because the class is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(tst_SignedUpdate)
#include "tst_signedupdate.moc"
