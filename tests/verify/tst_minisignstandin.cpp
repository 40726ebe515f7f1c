// The stand-in that makes keys and signatures where minisign cannot run (the tests of the
// Windows build under wine) agrees with minisign itself: minisign signs with its keys and
// proves its signatures, and it proves minisign's and refuses what minisign refuses. What the
// signature tests find under wine therefore holds for what a vendor's minisign writes.

#include "minisignstandin.h"
#include "minisigntool.h"
#include "testfiles.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using Form = MinisignTool::Form;
Q_DECLARE_METATYPE(MinisignTool::Form)

namespace {

const QByteArray Password = "stand-in 口令";

// minisign -S with the password on its input, as a vendor signs with a protected key.
bool minisignSigns(const MinisignTool::KeyPair &key, const QString &file, const QByteArray &password, QString *output)
{
    QProcess minisign;
    minisign.setProcessChannelMode(QProcess::MergedChannels);
    minisign.start(QStringLiteral("minisign"), { "-S", "-s", key.secretKeyFile, "-m", file, "-x", file + ".minisig" });
    minisign.write(password.isEmpty() ? QByteArray() : password + '\n');
    minisign.closeWriteChannel();
    const bool finished = minisign.waitForFinished(60000);
    *output = QString::fromLocal8Bit(minisign.readAll());
    return finished && minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0;
}

} // namespace

class tst_MinisignStandIn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void minisignUsesItsKeys_data();
    void minisignUsesItsKeys();
    void minisignProvesItsSignatures_data();
    void minisignProvesItsSignatures();
    void itProvesMinisignsSignatures_data();
    void itProvesMinisignsSignatures();

private:
    QTemporaryDir folder;
    QString message;
};

void tst_MinisignStandIn::initTestCase()
{
    QVERIFY(MinisignTool::isRealTool());
    QVERIFY(folder.isValid());
    message = folder.filePath("Tolva.zip");
    QVERIFY(writeFile(message, QByteArray("a package, or any file\n").repeated(1000)));
}

void tst_MinisignStandIn::minisignUsesItsKeys_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("without a password") << QByteArray();
    QTest::newRow("with a password") << Password;
}

// Its key files are minisign's: minisign signs with the secret key (and its password) and
// proves the signature with the public key file; the public key line is the file's.
void tst_MinisignStandIn::minisignUsesItsKeys()
{
    QFETCH(QByteArray, password);
    QString error;
    const auto key = MinisignStandIn::generateKeyPair(folder.path(), QTest::currentDataTag(), password, &error);
    QVERIFY2(key, qPrintable(error));
    QCOMPARE(readFile(key->publicKeyFile).trimmed().split('\n').constLast(), key->publicKeyLine);
    QString output;
    QVERIFY2(minisignSigns(*key, message, password, &output), qPrintable(output));
    QVERIFY2(MinisignTool::verify(*key, message, message + ".minisig"), qPrintable(MinisignTool::lastError()));
    if (!password.isEmpty())
        QVERIFY2(!minisignSigns(*key, message, "a wrong password", &output), "a wrong password opens the key");
}

void tst_MinisignStandIn::minisignProvesItsSignatures_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("comment"); // null: minisign's own
    QTest::newRow("prehashed, its own comment") << Form::Prehashed << QString();
    QTest::newRow("prehashed, a release's comment") << Form::Prehashed << QStringLiteral("timestamp:1767225600\texpires:1769817600\tproduct:tolva");
    QTest::newRow("legacy, its own comment") << Form::Legacy << QString();
    QTest::newRow("legacy, a comment") << Form::Legacy << QStringLiteral("timestamp:2000");
}

// Its signatures pass minisign -V, which prints the comment it signed; minisign's own comment
// is the tool's, down to the tabs.
void tst_MinisignStandIn::minisignProvesItsSignatures()
{
    QFETCH(Form, form);
    QFETCH(QString, comment);
    const auto key = MinisignTool::generateKeyPair(folder.path(), "by-minisign");
    QVERIFY2(key, qPrintable(MinisignTool::lastError()));
    QString error;
    const std::optional<QByteArray> signature = MinisignStandIn::sign(*key, message, form, comment, &error);
    QVERIFY2(signature, qPrintable(error));
    const QString signatureFile = folder.filePath("stand-in.minisig");
    QVERIFY(writeFile(signatureFile, *signature));
    QString printed;
    QVERIFY2(MinisignTool::verify(*key, message, signatureFile, &printed), qPrintable(MinisignTool::lastError()));

    const std::optional<QByteArray> byMinisign = MinisignTool::sign(*key, message, form, comment);
    QVERIFY2(byMinisign, qPrintable(MinisignTool::lastError()));
    const QByteArray minisignLine = byMinisign->split('\n').at(2);
    if (comment.isNull()) // the times may lie a second apart
        QCOMPARE(printed.section('\t', 1, -1), QString::fromUtf8(minisignLine).section('\t', 1, -1));
    else
        QCOMPARE("trusted comment: " + printed.toUtf8(), minisignLine);
    // The same form: the algorithm bytes of the signature line agree.
    QCOMPARE(QByteArray::fromBase64(signature->split('\n').at(1)).left(2), QByteArray::fromBase64(byMinisign->split('\n').at(1)).left(2));
}

void tst_MinisignStandIn::itProvesMinisignsSignatures_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("change"); // what is done to the file or signature after signing
    QTest::addColumn<bool>("proven");
    for (Form form : { Form::Prehashed, Form::Legacy }) {
        const char *name = form == Form::Prehashed ? "prehashed" : "legacy";
        QTest::addRow("%s", name) << form << QString() << true;
        QTest::addRow("%s, the file changed", name) << form << QStringLiteral("file") << false;
        QTest::addRow("%s, the comment changed", name) << form << QStringLiteral("comment") << false;
        QTest::addRow("%s, another key", name) << form << QStringLiteral("key") << false;
    }
}

// minisign's signatures are proven by it, and whatever minisign -V refuses it refuses too.
void tst_MinisignStandIn::itProvesMinisignsSignatures()
{
    QFETCH(Form, form);
    QFETCH(QString, change);
    QFETCH(bool, proven);
    const auto key = MinisignTool::generateKeyPair(folder.path(), "signer");
    const auto other = MinisignTool::generateKeyPair(folder.path(), "other");
    QVERIFY2(key && other, qPrintable(MinisignTool::lastError()));
    const QString file = folder.filePath("signed.bin");
    QVERIFY(writeFile(file, readFile(message)));
    std::optional<QByteArray> signature = MinisignTool::sign(*key, file, form, QStringLiteral("timestamp:2000"));
    QVERIFY2(signature, qPrintable(MinisignTool::lastError()));
    if (change == QLatin1String("file"))
        QVERIFY(writeFile(file, readFile(message) + 'x'));
    else if (change == QLatin1String("comment"))
        signature->replace("timestamp:2000", "timestamp:2001");
    const QString signatureFile = folder.filePath("signed.bin.minisig");
    QVERIFY(writeFile(signatureFile, *signature));
    const MinisignTool::KeyPair &checking = change == QLatin1String("key") ? *other : *key;

    QString comment;
    QString error;
    QCOMPARE(MinisignStandIn::verify(checking, file, signatureFile, &comment, &error), proven);
    QCOMPARE(MinisignTool::verify(checking, file, signatureFile), proven);
    if (proven)
        QCOMPARE(comment, QStringLiteral("timestamp:2000"));
    else
        QVERIFY(!error.isEmpty());
}

QTEST_MAIN(tst_MinisignStandIn)
#include "tst_minisignstandin.moc"
