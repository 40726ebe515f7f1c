// The key list that names the release keys: its format, its proof by a root key (signatures
// made by the real minisign tool), and the version an installation remembers of it.
#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/keylistversion.h"

#include "minisigntool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Lets the status travel through a QTest data column, which stores its values as QVariant.
Q_DECLARE_METATYPE(VerificationResult::Status)

using Status = VerificationResult::Status;

namespace {

// Replaces whatever the file held, and counts a short write as a failure.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// Fixed keys in minisign's format (made up: nothing is verified with them), so that the
// format rows need no tool.
const QByteArray KeyA = "RWQhtPS9nmTtNVw+tnaijr7a9tjxe9w2WZWzGQlxUwRAgFFr0IO/zOZh";
const QByteArray KeyB = "RWSEiwd5/0FfCvTqFN+d0dPCmsQdg2x4CIlsTroZxRrECkOcr15h7IjD";
const QByteArray KeyC = "RWQ9Y3rmPVlSLdPLG4HBrWflbUYYWwlx4Lx90titOyYJCstjTCUvxqY7";

} // namespace

class tst_KeyList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void verify_data();
    void verify();
    void version();

private:
    // Writes the bytes to a file, has the minisign tool sign it and returns the signature file's
    // contents.
    QByteArray sign(const MinisignTool::KeyPair &key, const QByteArray &file,
                    MinisignTool::Form form = MinisignTool::Form::Prehashed);

    // Shared by all tests of the class and removed with it; keys, signed files and the install
    // folder of version() live here.
    QTemporaryDir folder;
    // Filled by initTestCase() only when the tool is available. Without it the three pairs stay
    // empty, and verify_data() skips before using them.
    MinisignTool::KeyPair rootKey;
    MinisignTool::KeyPair secondRootKey;
    MinisignTool::KeyPair releaseKey;
};

void tst_KeyList::initTestCase()
{
    QVERIFY(folder.isValid());
    // A mistyped constant would make the refusal rows pass for the wrong reason, so the fixed keys
    // are proven to parse first.
    QVERIFY(MinisignKey::parse(KeyA) && MinisignKey::parse(KeyB) && MinisignKey::parse(KeyC));
    if (!MinisignTool::available())
        return; // verify() skips; the format needs no tool
    const auto root = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("root"));
    const auto secondRoot = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("root2"));
    const auto release = MinisignTool::generateKeyPair(folder.path(), QStringLiteral("release"));
    QVERIFY2(root && secondRoot && release, qPrintable(MinisignTool::lastError()));
    rootKey = *root;
    secondRootKey = *secondRoot;
    releaseKey = *release;
}

QByteArray tst_KeyList::sign(const MinisignTool::KeyPair &key, const QByteArray &file, MinisignTool::Form form)
{
    // Each call overwrites the same file. That is fine because the signature is returned as bytes
    // and nothing reads the file again later.
    const QString path = folder.filePath(QStringLiteral("Tolva.keys"));
    // QVERIFY returns without a value and so cannot be used in a function that returns one; qFatal
    // ends the run instead.
    if (!writeFile(path, file))
        qFatal("cannot write %s", qPrintable(path));
    const std::optional<QByteArray> signature = MinisignTool::sign(key, path, form);
    if (!signature)
        qFatal("%s", qPrintable(MinisignTool::lastError()));
    return *signature;
}

void tst_KeyList::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    // Doubles as the expected outcome: zero or more means the text must be accepted with this
    // version, -1 that it must be refused.
    QTest::addColumn<qint64>("version");  // -1: refused
    QTest::addColumn<int>("releaseKeys");
    QTest::addColumn<int>("revokedKeys");
    QTest::addColumn<qint64>("floor");    // -1: none

    // A valid start that already holds a version, so a row that appends another version line has
    // two.
    const QByteArray head = "tolva-keys 1\nversion 7\n";
    QTest::newRow("one release key") << head + "release " + KeyA + "\n" << qint64(7) << 1 << 0 << qint64(-1);
    // Comments and blank lines may come even before the format line, and spaces, tabs and carriage
    // returns around the words are ignored.
    QTest::newRow("comments, blank lines, CRLF, tabs")
            << "# written by the key ceremony\r\n\r\ntolva-keys 1\r\n  version\t7 \r\n# A is the 2026 key\r\nrelease "
                    + KeyA + "\r\n"
            << qint64(7) << 1 << 0 << qint64(-1);
    QTest::newRow("two release keys, one revoked, a lowered floor")
            << head + "release " + KeyA + "\nrelease " + KeyB + "\nrevoked " + KeyC + "\nlower-timestamp-floor 1767225600\n"
            << qint64(7) << 2 << 1 << qint64(1767225600);
    QTest::newRow("no line end at the end") << head + "release " + KeyA << qint64(7) << 1 << 0 << qint64(-1);

    // Used for both the version and the floor column. The key counts in refused rows are not
    // looked at, as parse() returns before comparing them.
    const qint64 refused = -1;
    QTest::newRow("empty") << QByteArray() << refused << 0 << 0 << refused;
    QTest::newRow("only comments") << QByteArray("# nothing\n\n") << refused << 0 << 0 << refused;
    QTest::newRow("no format line") << "version 7\nrelease " + KeyA << refused << 0 << 0 << refused;
    QTest::newRow("a later format") << "tolva-keys 2\nversion 7\nrelease " + KeyA << refused << 0 << 0 << refused;
    QTest::newRow("no version") << "tolva-keys 1\nrelease " + KeyA << refused << 0 << 0 << refused;
    QTest::newRow("two versions") << head + "version 8\nrelease " + KeyA << refused << 0 << 0 << refused;
    QTest::newRow("version not a number") << "tolva-keys 1\nversion seven\nrelease " + KeyA << refused << 0 << 0
                                          << refused;
    // The minus sign must be refused by the parser; otherwise the value could be confused with a
    // "none" marker such as the -1 used here.
    QTest::newRow("negative version") << "tolva-keys 1\nversion -7\nrelease " + KeyA << refused << 0 << 0 << refused;
    // 1234567890123456789 still fits in a qint64, so the refusal has to come from a limit on
    // digits and not from overflow.
    QTest::newRow("version of 19 digits") << "tolva-keys 1\nversion 1234567890123456789\nrelease " + KeyA << refused
                                          << 0 << 0 << refused;
    // Revoked keys do not count: a list must name at least one key that may sign releases.
    QTest::newRow("no release key") << head + "revoked " + KeyA << refused << 0 << 0 << refused;
    QTest::newRow("a key twice") << head + "release " + KeyA + "\nrelease " + KeyA << refused << 0 << 0 << refused;
    // The contradiction is refused as a whole instead of letting one of the two entries win.
    QTest::newRow("a key both valid and revoked") << head + "release " + KeyA + "\nrevoked " + KeyA << refused << 0
                                                  << 0 << refused;
    QTest::newRow("not a key") << head + "release RWnotakey" << refused << 0 << 0 << refused;
    // Comments are only allowed on lines of their own; text after a key spoils the entry.
    QTest::newRow("a key with a comment after it") << head + "release " + KeyA + " the 2026 key" << refused << 0
                                                   << 0 << refused;
    // Unknown words are refused and not skipped, so a new keyword cannot be added without older
    // readers rejecting the list.
    QTest::newRow("unknown keyword") << head + "release " + KeyA + "\nexpires 1800000000" << refused << 0 << 0
                                     << refused;
    QTest::newRow("two floors") << head + "release " + KeyA + "\nlower-timestamp-floor 1\nlower-timestamp-floor 2"
                                << refused << 0 << 0 << refused;
    // 6600 lines of 10 bytes make 66,000, above the 65,536 of 64 KiB. Comment lines are otherwise
    // allowed, so only the size can be the reason for refusal.
    QTest::newRow("over 64 KiB")
            << head + "release " + KeyA + "\n" + QByteArray("# padding\n").repeated(6600) << refused << 0 << 0
            << refused;
}

void tst_KeyList::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, version);
    QFETCH(int, releaseKeys);
    QFETCH(int, revokedKeys);
    QFETCH(qint64, floor);

    QString error;
    const std::optional<KeyList> list = KeyList::parse(text, &error);
    QCOMPARE(list.has_value(), version >= 0);
    if (!list) {
        // A refusal must come with an explanation, while an accepted list must leave the error
        // empty, as checked below.
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(list->version(), version);
    QCOMPARE(int(list->releaseKeys().size()), releaseKeys);
    QCOMPARE(int(list->revokedKeys().size()), revokedKeys);
    QCOMPARE(list->timestampFloor().value_or(-1), floor);
    // Each accepted row lists KeyA first, so this also shows that the keys keep the order of the
    // file.
    QCOMPARE(list->releaseKeys().front().keyId(), MinisignKey::parse(KeyA)->keyId());
}

void tst_KeyList::verify_data()
{
    QTest::addColumn<QByteArray>("keyList");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<qint64>("highestSeen"); // -1: none yet
    QTest::addColumn<Status>("status");

    // The rows need real signatures, made while the table is built, so the skip has to happen
    // here. It skips verify() as a whole.
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");

    // Built at run time, because the release key is generated anew for each run.
    const QByteArray list = "tolva-keys 1\nversion 2\nrelease " + releaseKey.publicKeyLine + "\n";
    const QByteArray signedByRoot = sign(rootKey, list);
    const qint64 none = -1;

    QTest::newRow("signed by the root key") << list << signedByRoot << none << Status::Ok;
    QTest::newRow("signed by the root key, legacy form") << list << sign(rootKey, list, MinisignTool::Form::Legacy)
                                                         << none << Status::Ok;
    QTest::newRow("signed by the second root key") << list << sign(secondRootKey, list) << none << Status::Ok;
    // Rollback means strictly older: version 2 passes when 1 or 2 was seen and is refused when 3
    // was.
    QTest::newRow("the version seen before") << list << signedByRoot << qint64(2) << Status::Ok;
    QTest::newRow("newer than the one seen before") << list << signedByRoot << qint64(1) << Status::Ok;
    QTest::newRow("rolled back to an older list") << list << signedByRoot << qint64(3) << Status::KeyListRolledBack;

    // A release key (stolen, say) cannot name keys: only root keys vouch for a list.
    QTest::newRow("signed by a release key") << list << sign(releaseKey, list) << none << Status::KeyListUnsigned;
    QByteArray edited = list;
    // A higher version on a copy of the signed list: an unproven edit must not get through by
    // looking newer.
    edited.replace("version 2", "version 9");
    QTest::newRow("list edited after signing") << edited << signedByRoot << none << Status::KeyListUnsigned;
    QByteArray editedComment = signedByRoot;
    // Puts a 9 in front of the timestamp's digits. The signature over the list itself stays
    // intact; what breaks is minisign's second signature, which covers the trusted comment. If the
    // tool wrote the comment differently, nothing would be replaced and the row would fail by
    // verifying as Ok.
    editedComment.replace("trusted comment: timestamp:", "trusted comment: timestamp:9");
    QTest::newRow("trusted comment edited") << list << editedComment << none << Status::KeyListUnsigned;
    // 40 bytes are too few for even one encoded signature, so this is malformed rather than
    // unsigned.
    QTest::newRow("signature malformed") << list << signedByRoot.left(40) << none << Status::KeyListMalformed;
    QTest::newRow("signature empty") << list << QByteArray() << none << Status::KeyListMalformed;
    const QByteArray unparsable = "tolva-keys 1\nversion 2\nrelease " + releaseKey.publicKeyLine + "\nmore keys soon\n";
    // The signature is genuine, so the status must come from parsing the list: a root key's word
    // does not excuse an unknown line.
    QTest::newRow("signed, but not a key list") << unparsable << sign(rootKey, unparsable) << none
                                                << Status::KeyListMalformed;
    // 7000 lines of 10 bytes add 70,000 bytes. The signature is valid here too, which leaves the
    // size as the only reason to refuse.
    const QByteArray huge = list + QByteArray("# padding\n").repeated(7000);
    QTest::newRow("signed, but over 64 KiB") << huge << sign(rootKey, huge) << none << Status::KeyListMalformed;
}

void tst_KeyList::verify()
{
    QFETCH(QByteArray, keyList);
    QFETCH(QByteArray, signature);
    QFETCH(qint64, highestSeen);
    QFETCH(Status, status);

    // Two root keys are given, and a signature by either one is enough.
    const KeyListVerifier verifier({ rootKey.publicKeyLine, secondRootKey.publicKeyLine });
    QVERIFY(verifier.hasValidKeys());
    const KeyListVerifier::Result result = verifier.verify(
            keyList, signature, highestSeen < 0 ? std::nullopt : std::optional<qint64>(highestSeen));
    // Compares by hand so that a failure prints the verifier's own explanation instead of a bare
    // status number.
    QVERIFY2(result.verification.status == status, qPrintable(result.verification.debugLine()));
    // The list is handed out only on success, so a caller cannot use keys from a list that was
    // refused.
    QCOMPARE(result.keyList.has_value(), status == Status::Ok);
    if (status != Status::Ok) {
        QVERIFY(!result.verification.detail.isEmpty());
        QVERIFY(!result.verification.debugLine().contains(QLatin1Char('\n')));
        // The checks below, including those with broken root keys, run only for rows that verify.
        return;
    }
    QCOMPARE(result.keyList->version(), qint64(2));
    QCOMPARE(result.keyList->releaseKeys().front().keyId(), MinisignKey::parse(releaseKey.publicKeyLine)->keyId());

    // Root keys that do not parse, or none at all, refuse every list.
    for (const QList<QByteArray> &keys : { QList<QByteArray>{}, QList<QByteArray>{ rootKey.publicKeyLine, "RWbroken" } }) {
        // The second set pairs a good root key with a broken one: a single bad entry voids the
        // whole set, even though the good key alone could prove the list.
        const KeyListVerifier broken(keys);
        QVERIFY(!broken.hasValidKeys());
        // The pair that has just passed is refused here, so the cause can only be the keys.
        QCOMPARE(broken.verify(keyList, signature, std::nullopt).verification.status, Status::KeyListUnsigned);
    }
}

// The version an installation remembers: a hidden file beside the installed files.
void tst_KeyList::version()
{
    const QString install = folder.filePath(QStringLiteral("Tolva"));
    QVERIFY(QDir().mkpath(install));
    const KeyListVersion state(install);
    // The exact name is pinned because a missing file reads as no version: under another name, an
    // installation would forget the version it had seen.
    QCOMPARE(state.filePath(), install + QStringLiteral("/.keys-version"));

    KeyListVersion::Reading reading = state.read();
    // Readable without a value means that nothing was recorded yet, which differs from a file that
    // cannot be understood.
    QVERIFY(reading.readable);
    QVERIFY(!reading.value);

    QVERIFY(state.write(41));
    // The second write has to replace the first, not add to it.
    QVERIFY(state.write(42));
    reading = state.read();
    QVERIFY(reading.readable);
    QCOMPARE(reading.value, std::optional<qint64>(42));

    // Anything this class did not write is not a version: refused, never taken for none.
    for (const QByteArray &garbage : { QByteArray("forty-two\n"), QByteArray(), QByteArray("4").repeated(40) }) {
        // The three contents are a word, an empty file and a number of 40 digits. The empty one
        // matters most, as it could easily be taken for no version.
        QVERIFY(writeFile(state.filePath(), garbage));
        reading = state.read();
        QVERIFY2(!reading.readable, garbage.constData());
        QVERIFY(!reading.value);
    }

    // Nor is a link to nowhere.
    QVERIFY(QFile::remove(state.filePath()));
    // The old file is removed first because a link cannot be made over an existing path. The
    // link's target does not exist, so a plain existence check would report nothing here.
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("nowhere")), state.filePath()));
    QVERIFY(!state.read().readable);

    // A folder in the file's way can neither be read nor replaced.
    QVERIFY(QFile::remove(state.filePath()));
    QVERIFY(QDir().mkpath(state.filePath()));
    QVERIFY(!state.read().readable);
    // The failed write must be reported, so that the caller does not believe version 43 is
    // remembered.
    QVERIFY(!state.write(43));
}

QTEST_GUILESS_MAIN(tst_KeyList)
#include "tst_keylist.moc"
