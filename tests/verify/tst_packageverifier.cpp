// Checks packages against signatures that the real minisign tool makes at test time, in
// both of its forms, and against every way a signature file can be wrong.

#include "verify/packagehasher.h"
#include "verify/packageverifier.h"
#include "verify/trustedcomment.h"
#include "install/zipextract.h"
#include "minisigntool.h"
#include "rawzipwriter.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

Q_DECLARE_METATYPE(VerificationResult::Status)

using Status = VerificationResult::Status;
using Form = MinisignTool::Form;

namespace {

const QString SignedComment = QStringLiteral("timestamp:2000\tfile:Tolva.zip");
const qint64 NoInstalledTimestamp = -1;

// Line 2 of a signature file (algorithm, key id, signature), decoded, changed and encoded again.
QByteArray withSignatureLine(const QByteArray &signatureFile,
                             const std::function<void(QByteArray &)> &change)
{
    QList<QByteArray> lines = signatureFile.split('\n');
    QByteArray decoded = QByteArray::fromBase64(lines[1]);
    change(decoded);
    lines[1] = decoded.toBase64();
    return lines.join('\n');
}

QByteArray replaced(QByteArray text, const QByteArray &before, const QByteArray &after)
{
    return text.replace(before, after);
}

} // namespace

class tst_PackageVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void verify_data();
    void verify();
    void buildFloor_data();
    void buildFloor();
    void releaseVersions_data();
    void releaseVersions();
    void minisignsOwnTrustedComment();
    void hashTakenWhileWriting();
    void resumedHashEqualsWholeFile();
    void key_data();
    void key();
    void policy_data();
    void policy();
    void keySet_data();
    void keySet();

private:
    QByteArray sign(const MinisignTool::KeyPair &key, const QString &file, Form form,
                    const QString &comment = SignedComment);

    QTemporaryDir folder;
    MinisignTool::KeyPair vendorKey;
    MinisignTool::KeyPair otherKey;
    MinisignTool::KeyPair revokedKey;
    QString package;
    QString tamperedPackage;
    QString otherFile;
};

QByteArray tst_PackageVerifier::sign(const MinisignTool::KeyPair &key, const QString &file,
                                     Form form, const QString &comment)
{
    const std::optional<QByteArray> signature = MinisignTool::sign(key, file, form, comment);
    if (!signature)
        qFatal("%s", qPrintable(MinisignTool::lastError()));
    return *signature;
}

void tst_PackageVerifier::initTestCase()
{
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
    QVERIFY(folder.isValid());

    const auto vendor = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("vendor"));
    const auto other = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("other"));
    const auto revoked = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("revoked"));
    QVERIFY2(vendor && other && revoked, qPrintable(MinisignTool::lastError()));
    vendorKey = *vendor;
    otherKey = *other;
    revokedKey = *revoked;

    RawZipWriter zip;
    zip.add(RawZipEntry::file("TolvaServer1.exe", QByteArray(40000, 's')));
    zip.add(RawZipEntry::file("readme.txt", "version 2\n", RawZipEntry::Deflated));
    const QByteArray archive = zip.archive();
    package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, archive));

    // One byte flipped where no checksum covers it (the first entry's modification time in
    // its local header), so the archive still unpacks: only the signature can tell.
    QByteArray tampered = archive;
    tampered[10] = char(tampered[10] ^ 0x01);
    tamperedPackage = folder.filePath(QStringLiteral("tampered/Tolva.zip"));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("tampered"))));
    QVERIFY(writeFile(tamperedPackage, tampered));
    const QString unpacked = folder.filePath(QStringLiteral("unpacked"));
    QCOMPARE(extract_zip_to_folder(tamperedPackage.toUtf8().constData(),
                                   unpacked.toUtf8().constData(), nullptr, nullptr), 0);
    QCOMPARE(readFile(unpacked + QStringLiteral("/readme.txt")), QByteArray("version 2\n"));

    otherFile = folder.filePath(QStringLiteral("other.zip"));
    QVERIFY(writeFile(otherFile, "not the package"));
}

void tst_PackageVerifier::verify_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("packagePath");
    QTest::addColumn<qint64>("installedTimestamp");
    QTest::addColumn<Status>("status");
    QTest::addColumn<qint64>("timestamp"); // of an accepted package; -1 for none

    const QByteArray good = sign(vendorKey, package, Form::Prehashed);
    const QByteArray goodLegacy = sign(vendorKey, package, Form::Legacy);
    const qint64 none = NoInstalledTimestamp;

    QTest::newRow("good") << good << package << none << Status::Ok << qint64(2000);
    QTest::newRow("good, legacy form") << goodLegacy << package << none << Status::Ok << qint64(2000);
    QTest::newRow("good, CRLF line ends")
            << replaced(good, "\n", "\r\n") << package << none << Status::Ok << qint64(2000);
    QTest::newRow("untrusted comment edited")
            << replaced(good, "signature from minisign secret key", "anything at all")
            << package << none << Status::Ok << qint64(2000);

    QTest::newRow("one byte of the package flipped")
            << good << tamperedPackage << none << Status::BadSignature << none;
    QTest::newRow("one byte of the package flipped, legacy form")
            << goodLegacy << tamperedPackage << none << Status::BadSignature << none;
    QTest::newRow("signature of another file")
            << sign(vendorKey, otherFile, Form::Prehashed) << package << none
            << Status::BadSignature << none;
    QTest::newRow("package missing") << good << folder.filePath(QStringLiteral("gone.zip")) << none
                                     << Status::BadSignature << none;

    const QByteArray byOtherKey = sign(otherKey, package, Form::Prehashed);
    QTest::newRow("other key") << byOtherKey << package << none << Status::WrongKeyId << none;
    const QByteArray vendorKeyId = QByteArray::fromBase64(good.split('\n')[1]).mid(2, 8);
    QTest::newRow("other key, vendor's key id written in")
            << withSignatureLine(byOtherKey, [&](QByteArray &line) { line.replace(2, 8, vendorKeyId); })
            << package << none << Status::BadSignature << none;

    // Raising the timestamp would let an old package pass for a new one.
    QTest::newRow("trusted comment edited")
            << replaced(good, "timestamp:2000", "timestamp:9000") << package << none
            << Status::BadTrustedComment << none;
    QTest::newRow("trusted comment edited, legacy form")
            << replaced(goodLegacy, "file:Tolva.zip", "file:Tolva.zip\thashed") << package << none
            << Status::BadTrustedComment << none;

    QTest::newRow("empty") << QByteArray() << package << none << Status::Malformed << none;
    QTest::newRow("blank lines") << QByteArray("\n\n\r\n") << package << none << Status::Malformed << none;
    QTest::newRow("truncated") << good.left(good.size() / 2) << package << none << Status::Malformed << none;
    QTest::newRow("last line cut short") << good.left(good.size() - 6) << package << none
                                         << Status::Malformed << none;
    QTest::newRow("over 8 KiB")
            << replaced(good, "untrusted comment: ", "untrusted comment: " + QByteArray(8200, 'x'))
            << package << none << Status::Malformed << none;
    QByteArray garbage(600, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) % 251);
    QTest::newRow("garbage") << garbage << package << none << Status::Malformed << none;
    QTest::newRow("text after the four lines") << good + "more\n" << package << none
                                               << Status::Malformed << none;
    QTest::newRow("untrusted comment line missing")
            << good.mid(good.indexOf('\n') + 1) << package << none << Status::Malformed << none;
    QTest::newRow("trusted comment prefix missing")
            << replaced(good, "trusted comment: ", "comment: ") << package << none
            << Status::Malformed << none;
    QByteArray badBase64 = good;
    badBase64[good.indexOf('\n') + 3] = '*';
    QTest::newRow("bad base64") << badBase64 << package << none << Status::Malformed << none;
    QTest::newRow("signature line too long")
            << withSignatureLine(good, [](QByteArray &line) { line.append("xyz"); }) << package
            << none << Status::Malformed << none;
    QTest::newRow("signature line too short")
            << withSignatureLine(good, [](QByteArray &line) { line.chop(1); }) << package << none
            << Status::Malformed << none;
    QTest::newRow("unknown algorithm")
            << withSignatureLine(good, [](QByteArray &line) { line[1] = 'X'; }) << package << none
            << Status::Malformed << none;

    QTest::newRow("older than installed") << good << package << qint64(2001)
                                          << Status::OlderThanInstalled << none;
    QTest::newRow("same as installed: a re-install") << good << package << qint64(2000)
                                                     << Status::Ok << qint64(2000);
    QTest::newRow("newer than installed") << good << package << qint64(1999) << Status::Ok
                                          << qint64(2000);
    const QByteArray undated = sign(vendorKey, package, Form::Prehashed, QStringLiteral("release 2"));
    QTest::newRow("no timestamp, one installed") << undated << package << qint64(1000)
                                                 << Status::NoTimestamp << none;
    QTest::newRow("no timestamp, none installed") << undated << package << none << Status::NoTimestamp << none;
    QTest::newRow("timestamp not a number, one installed")
            << sign(vendorKey, package, Form::Prehashed, QStringLiteral("timestamp:soon"))
            << package << qint64(1000) << Status::NoTimestamp << none;
}

void tst_PackageVerifier::verify()
{
    QFETCH(QByteArray, signature);
    QFETCH(QString, packagePath);
    QFETCH(qint64, installedTimestamp);
    QFETCH(Status, status);
    QFETCH(qint64, timestamp);

    const PackageVerifier verifier(vendorKey.publicKeyLine);
    QVERIFY(verifier.hasValidKey());
    const VerificationResult result = verifier.verify(
            signature, packagePath, nullptr,
            installedTimestamp == NoInstalledTimestamp ? std::nullopt
                                                       : std::optional<qint64>(installedTimestamp));

    QVERIFY2(result.status == status, qPrintable(result.debugLine()));
    if (status == Status::Ok) {
        QCOMPARE(result.timestamp.value_or(-1), timestamp);
    } else {
        QVERIFY(!result.detail.isEmpty());
        QVERIFY(result.debugLine().startsWith(QStringLiteral("Package signature: ")));
        QVERIFY(!result.debugLine().contains(QLatin1Char('\n')));
    }
}

void tst_PackageVerifier::buildFloor_data()
{
    QTest::addColumn<qint64>("installedTimestamp"); // NoInstalledTimestamp for none
    QTest::addColumn<qint64>("floor");
    QTest::addColumn<Status>("status");

    // The package is signed at 2000.
    QTest::newRow("none installed, no floor") << NoInstalledTimestamp << qint64(0) << Status::Ok;
    QTest::newRow("none installed, signed at the floor") << NoInstalledTimestamp << qint64(2000) << Status::Ok;
    QTest::newRow("none installed, signed before the floor")
            << NoInstalledTimestamp << qint64(2001) << Status::BeforeBuildFloor;
    QTest::newRow("an installed time takes the floor's place") << qint64(1999) << qint64(3000) << Status::Ok;
    QTest::newRow("older than installed, whatever the floor")
            << qint64(2001) << qint64(0) << Status::OlderThanInstalled;
}

// Until an installation records a time, the build's floor refuses older signed packages.
void tst_PackageVerifier::buildFloor()
{
    QFETCH(qint64, installedTimestamp);
    QFETCH(qint64, floor);
    QFETCH(Status, status);
    const QByteArray signature = sign(vendorKey, package, Form::Prehashed);

    const VerificationResult result = PackageVerifier(vendorKey.publicKeyLine)
            .verify(signature, package, nullptr,
                    installedTimestamp == NoInstalledTimestamp ? std::nullopt
                                                               : std::optional<qint64>(installedTimestamp),
                    floor);

    QVERIFY2(result.status == status, qPrintable(result.debugLine()));
    QCOMPARE(result.timestamp.value_or(-1), status == Status::Ok ? qint64(2000) : qint64(-1));
}

void tst_PackageVerifier::releaseVersions_data()
{
    QTest::addColumn<QString>("comment");
    QTest::addColumn<qint64>("installedTimestamp"); // NoInstalledTimestamp for none
    QTest::addColumn<QByteArray>("installedVersion"); // empty: none recorded
    QTest::addColumn<bool>("requireVersion");
    QTest::addColumn<Status>("status");

    const auto signedAs = [](int timestamp, const char *version) {
        return QStringLiteral("timestamp:%1\tversion:%2").arg(timestamp).arg(QLatin1String(version));
    };
    const QString undated = QStringLiteral("timestamp:3000");
    QTest::newRow("a higher version, as numbers") << signedAs(3000, "1.10") << qint64(2000) << QByteArray("1.9") << false
                                                  << Status::Ok;
    QTest::newRow("the same version: a re-install") << signedAs(3000, "1.9") << qint64(2000) << QByteArray("1.9")
                                                    << false << Status::Ok;
    QTest::newRow("the same version written shorter") << signedAs(3000, "1.4") << qint64(2000) << QByteArray("1.4.0")
                                                      << false << Status::Ok;
    QTest::newRow("a lower version, signed later") << signedAs(3000, "1.9") << qint64(2000) << QByteArray("1.10")
                                                   << false << Status::OlderVersion;
    QTest::newRow("a higher version, signed before the installed one")
            << signedAs(1000, "2.0") << qint64(2000) << QByteArray("1.0") << false << Status::OlderThanInstalled;
    QTest::newRow("a version, none installed") << signedAs(3000, "0.1") << NoInstalledTimestamp << QByteArray()
                                               << false << Status::Ok;
    QTest::newRow("a version after releases without one") << signedAs(3000, "0.1") << qint64(2000) << QByteArray()
                                                          << false << Status::Ok;
    QTest::newRow("no version after a versioned release: by its time") << undated << qint64(2000) << QByteArray("5.0")
                                                                       << false << Status::Ok;
    QTest::newRow("no version, older than the installed release") << undated << qint64(3001) << QByteArray("5.0")
                                                                  << false << Status::OlderThanInstalled;
    QTest::newRow("a version that is not one") << signedAs(3000, "1.02") << qint64(2000) << QByteArray() << false
                                               << Status::Malformed;
    QTest::newRow("a version named twice")
            << QStringLiteral("timestamp:3000 version:2.0 version:1.0") << qint64(2000) << QByteArray() << false
            << Status::Malformed;
    QTest::newRow("required and there") << signedAs(3000, "2.0") << qint64(2000) << QByteArray() << true << Status::Ok;
    QTest::newRow("required and missing") << undated << qint64(2000) << QByteArray() << true << Status::NoVersion;
}

// A release that names its version must not be below the installed one, whatever its time;
// one without a version is judged by its time alone, as before versions.
void tst_PackageVerifier::releaseVersions()
{
    QFETCH(QString, comment);
    QFETCH(qint64, installedTimestamp);
    QFETCH(QByteArray, installedVersion);
    QFETCH(bool, requireVersion);
    QFETCH(Status, status);

    PackageVerifier verifier(vendorKey.publicKeyLine);
    SignaturePolicy policy;
    policy.requireVersion = requireVersion;
    policy.now = 5000;
    verifier.setPolicy(policy);
    const VerificationResult result = verifier.verify(
            sign(vendorKey, package, Form::Prehashed, comment), package, nullptr,
            installedTimestamp == NoInstalledTimestamp ? std::nullopt : std::optional<qint64>(installedTimestamp), 0,
            installedVersion.isEmpty() ? std::nullopt : ReleaseVersion::parse(installedVersion));

    QVERIFY2(result.status == status, qPrintable(result.debugLine()));
    if (status == Status::Ok)
        QCOMPARE(result.version, TrustedComment::parse(comment.toLatin1()).version().value_or(ReleaseVersion()).text());
    if (status == Status::OlderVersion)
        QVERIFY2(result.detail.contains(QString::fromLatin1(installedVersion)), qPrintable(result.detail));
}

void tst_PackageVerifier::minisignsOwnTrustedComment()
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    for (const Form form : { Form::Prehashed, Form::Legacy }) {
        const QByteArray signature = sign(vendorKey, package, form, QString());
        const qint64 after = QDateTime::currentSecsSinceEpoch();

        const VerificationResult result =
                PackageVerifier(vendorKey.publicKeyLine).verify(signature, package, nullptr, before);
        QVERIFY2(result.isOk(), qPrintable(result.debugLine()));
        QVERIFY2(result.timestamp && *result.timestamp >= before && *result.timestamp <= after,
                 signature.constData());
    }
}

void tst_PackageVerifier::hashTakenWhileWriting()
{
    const QByteArray good = sign(vendorKey, package, Form::Prehashed);
    const PackageVerifier verifier(vendorKey.publicKeyLine);
    const QByteArray bytes = readFile(package);

    PackageHasher written;
    for (int offset = 0; offset < bytes.size(); offset += 1000)
        written.addData(bytes.mid(offset, 1000));
    QVERIFY(verifier.verify(good, package, &written, std::nullopt).isOk());

    // The bytes hashed while writing are what is verified, not a second read of the file:
    // a file changed after it was written is caught at unpacking by its own checks, a
    // transfer changed on its way is caught here.
    PackageHasher changedOnTheWay;
    changedOnTheWay.addData(readFile(tamperedPackage));
    QCOMPARE(verifier.verify(good, package, &changedOnTheWay, std::nullopt).status,
             Status::BadSignature);

    // A hash that does not cover the whole file is not used: the file is read instead.
    PackageHasher partial;
    partial.addData(bytes.left(100));
    QVERIFY(verifier.verify(good, package, &partial, std::nullopt).isOk());
}

void tst_PackageVerifier::resumedHashEqualsWholeFile()
{
    QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 2654435761u) >> 24);
    const QString whole = folder.filePath(QStringLiteral("whole.bin"));
    const QString part = folder.filePath(QStringLiteral("whole.bin.part"));
    const int breakAt = 1024 * 1024 + 5; // not a multiple of the read size
    QVERIFY(writeFile(whole, bytes));
    QVERIFY(writeFile(part, bytes.left(breakAt)));

    PackageHasher resumed;
    QVERIFY(resumed.addFile(part));
    QCOMPARE(resumed.bytesHashed(), qint64(breakAt));
    resumed.addData(bytes.mid(breakAt));
    QCOMPARE(resumed.bytesHashed(), qint64(bytes.size()));

    const QByteArray expected = PackageHasher::hashFile(whole);
    QCOMPARE(expected.size(), PackageHasher::HashSize);
    QCOMPARE(resumed.result().toHex(), expected.toHex());
    QCOMPARE(resumed.result().toHex(), expected.toHex()); // result() leaves the state usable

    resumed.reset();
    resumed.addData(bytes);
    QCOMPARE(resumed.result().toHex(), expected.toHex());

    // BLAKE2b-512 as an independent tool computes it.
    if (!QStandardPaths::findExecutable(QStringLiteral("b2sum")).isEmpty()) {
        QProcess b2sum;
        b2sum.start(QStringLiteral("b2sum"), { whole });
        QVERIFY(b2sum.waitForFinished(30000));
        QCOMPARE(b2sum.readAllStandardOutput().split(' ').value(0), expected.toHex());
    }

    QVERIFY(PackageHasher::hashFile(folder.filePath(QStringLiteral("missing.bin"))).isEmpty());
}

void tst_PackageVerifier::key_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");

    const QByteArray good = vendorKey.publicKeyLine;
    QTest::newRow("as minisign prints it") << good << true;
    QTest::newRow("with white space around it") << " " + good + "\r\n" << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("the whole key file") << readFile(vendorKey.publicKeyFile) << false;
    QTest::newRow("one character short") << good.left(good.size() - 1) << false;
    QTest::newRow("longer") << good + "AAAA" << false;
    QTest::newRow("not base64") << replaced(good, good.mid(10, 2), "!!") << false;
    QByteArray otherAlgorithm = QByteArray::fromBase64(good);
    otherAlgorithm[1] = 'D';
    QTest::newRow("not an Ed25519 key") << otherAlgorithm.toBase64() << false;
}

void tst_PackageVerifier::key()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    QString error;
    const std::optional<MinisignKey> key = MinisignKey::parse(line, &error);
    QCOMPARE(key.has_value(), valid);
    QCOMPARE(error.isEmpty(), valid);

    const PackageVerifier verifier(line);
    QCOMPARE(verifier.hasValidKey(), valid);
    const VerificationResult result =
            verifier.verify(sign(vendorKey, package, Form::Prehashed), package, nullptr, std::nullopt);
    // A key that does not parse refuses every package instead of letting it through.
    QCOMPARE(result.status, valid ? Status::Ok : Status::Malformed);
}

void tst_PackageVerifier::policy_data()
{
    QTest::addColumn<QString>("comment");   // the trusted comment minisign signs
    QTest::addColumn<QByteArray>("product"); // what the build requires; empty: nothing
    QTest::addColumn<QByteArray>("channel");
    QTest::addColumn<bool>("requireExpiry");
    QTest::addColumn<Status>("status");

    // The clock of every row: timestamps and expiries are around it.
    const qint64 now = 1800000000;
    const auto at = [now](qint64 offset) { return QString::number(now + offset); };
    const QByteArray none;
    const QString fresh = QStringLiteral("timestamp:%1\texpires:%2\tproduct:tolva\tchannel:stable").arg(at(-3600), at(86400));

    QTest::newRow("product and channel as the build names them") << fresh << QByteArray("tolva")
                                                                 << QByteArray("stable") << true << Status::Ok;
    QTest::newRow("items in another order, separated by spaces")
            << QStringLiteral("channel:stable  expires:%1 hashed timestamp:%2 product:tolva").arg(at(60), at(-60))
            << QByteArray("tolva") << QByteArray("stable") << true << Status::Ok;
    QTest::newRow("unknown items are ignored")
            << QStringLiteral("timestamp:%1\tfile:Tolva.zip\thashed\tbuild:4711\tproduct:tolva").arg(at(0))
            << QByteArray("tolva") << none << false << Status::Ok;
    QTest::newRow("a build that names no product takes any") << fresh << none << none << false << Status::Ok;

    QTest::newRow("another product") << fresh << QByteArray("tolva-editor") << none << false << Status::WrongProduct;
    QTest::newRow("no product, the build names one")
            << QStringLiteral("timestamp:%1").arg(at(0)) << QByteArray("tolva") << none << false << Status::WrongProduct;
    QTest::newRow("product named by prefix only")
            << QStringLiteral("timestamp:%1 product:tolva").arg(at(0)) << QByteArray("tolvax") << none << false
            << Status::WrongProduct;
    QTest::newRow("another channel: a test release") << QString(fresh).replace(QStringLiteral("stable"), QStringLiteral("beta"))
                                                     << QByteArray("tolva") << QByteArray("stable") << false
                                                     << Status::WrongChannel;
    QTest::newRow("no channel, the build names one")
            << QStringLiteral("timestamp:%1 product:tolva").arg(at(0)) << QByteArray("tolva") << QByteArray("stable")
            << false << Status::WrongChannel;

    // Freeze: the last release, replayed after its signature ran out.
    QTest::newRow("expired: a stale signature replayed")
            << QStringLiteral("timestamp:%1 expires:%2").arg(at(-40 * 86400), at(-3601)) << none << none << false
            << Status::Expired;
    QTest::newRow("expired less than an hour ago: clock skew")
            << QStringLiteral("timestamp:%1 expires:%2").arg(at(-40 * 86400), at(-3599)) << none << none << true
            << Status::Ok;
    QTest::newRow("no expiry, the build requires one")
            << QStringLiteral("timestamp:%1").arg(at(0)) << none << none << true << Status::NoExpiry;
    QTest::newRow("no expiry, none required") << QStringLiteral("timestamp:%1").arg(at(0)) << none << none << false
                                              << Status::Ok;
    QTest::newRow("expiry not a time") << QStringLiteral("timestamp:%1 expires:never").arg(at(0)) << none << none
                                       << false << Status::Malformed;
    QTest::newRow("an item named twice")
            << QStringLiteral("timestamp:%1 product:tolva product:other").arg(at(0)) << QByteArray("tolva") << none
            << false << Status::Malformed;

    // Fast-forward: a stolen key signs far ahead, and honest packages would be older for ever.
    QTest::newRow("timestamp a day and a second ahead") << QStringLiteral("timestamp:%1").arg(at(86401)) << none
                                                        << none << false << Status::FromTheFuture;
    QTest::newRow("timestamp a day ahead: clocks differ") << QStringLiteral("timestamp:%1").arg(at(86400)) << none
                                                          << none << false << Status::Ok;
}

// What the trusted comment must say beyond the timestamp, judged against a fixed clock.
void tst_PackageVerifier::policy()
{
    QFETCH(QString, comment);
    QFETCH(QByteArray, product);
    QFETCH(QByteArray, channel);
    QFETCH(bool, requireExpiry);
    QFETCH(Status, status);

    PackageVerifier verifier(vendorKey.publicKeyLine);
    SignaturePolicy policy;
    policy.product = product;
    policy.channel = channel;
    policy.requireExpiry = requireExpiry;
    policy.now = 1800000000;
    verifier.setPolicy(policy);

    for (const Form form : { Form::Prehashed, Form::Legacy }) {
        const VerificationResult result = verifier.verify(sign(vendorKey, package, form, comment), package,
                                                          nullptr, std::nullopt);
        QVERIFY2(result.status == status, qPrintable(result.debugLine()));
        QCOMPARE(result.detail.isEmpty(), status == Status::Ok);
    }
}

void tst_PackageVerifier::keySet_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<Status>("status");

    QTest::newRow("the first release key") << "vendor" << Status::Ok;
    QTest::newRow("the second release key") << "other" << Status::Ok;
    QTest::newRow("a revoked key") << "revoked" << Status::RevokedKey;
}

// A key list names several release keys and revokes others.
void tst_PackageVerifier::keySet()
{
    QFETCH(QString, signer);
    QFETCH(Status, status);

    const auto keyOf = [](const MinisignTool::KeyPair &pair) { return *MinisignKey::parse(pair.publicKeyLine); };
    const MinisignTool::KeyPair &pair = signer == QLatin1String("vendor") ? vendorKey
            : signer == QLatin1String("other")                            ? otherKey
                                                                          : revokedKey;
    const QByteArray signature = sign(pair, package, Form::Prehashed);

    const PackageVerifier verifier({ keyOf(vendorKey), keyOf(otherKey) }, { keyOf(revokedKey) });
    const VerificationResult result = verifier.verify(signature, package, nullptr, std::nullopt);
    QVERIFY2(result.status == status, qPrintable(result.debugLine()));

    // The same signature where the key is not listed at all.
    const PackageVerifier onlyVendor({ keyOf(vendorKey) }, {});
    QCOMPARE(onlyVendor.verify(signature, package, nullptr, std::nullopt).status,
             signer == QLatin1String("vendor") ? Status::Ok : Status::WrongKeyId);
    // And no key at all refuses everything.
    QCOMPARE(PackageVerifier({}, {}).verify(signature, package, nullptr, std::nullopt).status, Status::Malformed);
}

QTEST_GUILESS_MAIN(tst_PackageVerifier)
#include "tst_packageverifier.moc"
