#include "minisigntool.h"

#include "minisignstandin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QString &lastErrorText()
{
    static QString text;
    return text;
}

bool runMinisign(const QStringList &arguments, const QByteArray &input = QByteArray(),
                 QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    process.write(input);
    process.closeWriteChannel(); // never wait for a password on the terminal
    const bool finished = process.waitForFinished(60000);
    if (output)
        *output = process.readAll();
    if (!finished || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        lastErrorText() = QStringLiteral("minisign %1: %2")
                                  .arg(arguments.join(QLatin1Char(' ')),
                                       QString::fromLocal8Bit(output ? *output : process.readAll()) + process.errorString());
        return false;
    }
    return true;
}

std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        lastErrorText() = QStringLiteral("cannot read %1").arg(path);
        return std::nullopt;
    }
    return file.readAll();
}

// Under wine (or on a Windows without minisign) the stand-in; elsewhere the tool or nothing.
bool useStandIn()
{
#ifdef Q_OS_WIN
    return !MinisignTool::isRealTool();
#else
    return false;
#endif
}

std::optional<MinisignTool::KeyPair> standInKeyPair(const QString &folder, const QString &name,
                                                    const QByteArray &password)
{
    return MinisignStandIn::generateKeyPair(folder, name, password, &lastErrorText());
}

} // namespace

bool MinisignTool::isRealTool()
{
    return !QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty();
}

bool MinisignTool::available()
{
    return isRealTool() || useStandIn();
}

std::optional<MinisignTool::KeyPair> MinisignTool::generateKeyPair(const QString &folder,
                                                                   const QString &name)
{
    if (useStandIn())
        return standInKeyPair(folder, name, QByteArray());
    KeyPair key;
    key.publicKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".pub");
    key.secretKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    if (!runMinisign({ QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-W"),
                       QStringLiteral("-p"), key.publicKeyFile, QStringLiteral("-s"),
                       key.secretKeyFile }))
        return std::nullopt;

    // The public key file: an untrusted comment line, then the key line.
    const std::optional<QByteArray> publicKey = readFile(key.publicKeyFile);
    if (!publicKey)
        return std::nullopt;
    const QList<QByteArray> lines = publicKey->trimmed().split('\n');
    key.publicKeyLine = lines.constLast().trimmed();
    return key;
}

std::optional<MinisignTool::KeyPair> MinisignTool::generateProtectedKeyPair(const QString &folder,
                                                                            const QString &name,
                                                                            const QByteArray &password)
{
    if (useStandIn())
        return standInKeyPair(folder, name, password);
    KeyPair key;
    key.publicKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".pub");
    key.secretKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    // Without a terminal minisign reads the password and its confirmation from the input.
    if (!runMinisign({ QStringLiteral("-G"), QStringLiteral("-f"), QStringLiteral("-p"), key.publicKeyFile,
                       QStringLiteral("-s"), key.secretKeyFile },
                     password + '\n' + password + '\n'))
        return std::nullopt;
    const std::optional<QByteArray> publicKey = readFile(key.publicKeyFile);
    if (!publicKey)
        return std::nullopt;
    key.publicKeyLine = publicKey->trimmed().split('\n').constLast().trimmed();
    return key;
}

bool MinisignTool::verify(const KeyPair &key, const QString &file, const QString &signatureFile,
                          QString *trustedComment)
{
    if (useStandIn())
        return MinisignStandIn::verify(key, file, signatureFile, trustedComment, &lastErrorText());
    QByteArray output;
    if (!runMinisign({ QStringLiteral("-V"), QStringLiteral("-p"), key.publicKeyFile, QStringLiteral("-m"), file,
                       QStringLiteral("-x"), signatureFile },
                     QByteArray(), &output))
        return false;
    if (trustedComment) {
        for (const QByteArray &line : output.split('\n')) {
            if (line.startsWith("Trusted comment: "))
                *trustedComment = QString::fromUtf8(line.mid(17));
        }
    }
    return true;
}

std::optional<QByteArray> MinisignTool::sign(const KeyPair &key, const QString &file, Form form,
                                             const QString &trustedComment)
{
    if (useStandIn())
        return MinisignStandIn::sign(key, file, form, trustedComment, &lastErrorText());
    QTemporaryDir folder;
    const QString signatureFile = folder.filePath(QStringLiteral("signature.minisig"));
    QStringList arguments = { QStringLiteral("-S"), QStringLiteral("-s"), key.secretKeyFile,
                              QStringLiteral("-m"), file, QStringLiteral("-x"), signatureFile };
    if (form == Form::Legacy)
        arguments << QStringLiteral("-l");
    if (!trustedComment.isNull())
        arguments << QStringLiteral("-t") << trustedComment;
    if (!runMinisign(arguments))
        return std::nullopt;
    return readFile(signatureFile);
}

QString MinisignTool::lastError()
{
    return lastErrorText();
}
