#include "keylistpublisher.h"

#include "publisher.h"
#include "releasekeys.h"
#include "secretkeyfile.h"
#include "smallfile.h"
#include "stagingfolder.h"

#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/minisignsigner.h"
#include "verify/packagehasher.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>

namespace {

// A public key file of minisign is two short lines.
constexpr qint64 MaximumKeyFileSize = 4 * 1024;

// The key line an argument names: the line itself, or the first key line of a file.
std::optional<QByteArray> keyLine(const QString &argument, QString *why)
{
    const QByteArray given = argument.toLatin1().trimmed();
    if (given.startsWith("RW") && MinisignKey::parse(given))
        return given;
    if (!QFileInfo(argument).isFile()) {
        *why = QStringLiteral("'%1' is neither a public key nor a public key file").arg(argument.left(120));
        return std::nullopt;
    }
    const std::optional<QByteArray> file = SmallFile::read(argument, MaximumKeyFileSize, why);
    if (!file)
        return std::nullopt;
    for (const QByteArray &line : file->split('\n')) {
        if (!line.startsWith("untrusted comment:") && MinisignKey::parse(line))
            return line.trimmed();
    }
    *why = QStringLiteral("%1 holds no minisign public key").arg(argument);
    return std::nullopt;
}

QByteArray keyIdOf(const QByteArray &line)
{
    const MinisignKey::KeyId id = MinisignKey::parse(line)->keyId();
    return QByteArray(reinterpret_cast<const char *>(id.data()), int(id.size()));
}

QString keyIdText(const QByteArray &line)
{
    return MinisignKey::keyIdText(MinisignKey::parse(line)->keyId());
}

} // namespace

KeyListPublisher::KeyListPublisher(Options options)
    : options(std::move(options))
{
    if (!this->options.clock)
        this->options.clock = &QDateTime::currentSecsSinceEpoch;
}

KeyListPublisher::Status KeyListPublisher::fail(Status status, const QString &reason)
{
    error = reason;
    return status;
}

// The list's text from the options, every key named once.
KeyListPublisher::Status KeyListPublisher::composeList()
{
    if (options.outFolder.isEmpty())
        return fail(Status::UsageError, QStringLiteral("OUT_FOLDER is needed"));
    if (options.rootKeyFile.isEmpty())
        return fail(Status::UsageError, QStringLiteral("keys needs --root-key"));
    if (options.version < 1)
        return fail(Status::UsageError, QStringLiteral("keys needs --version, a whole number from 1 on"));
    if (options.releaseKeys.isEmpty())
        return fail(Status::UsageError, QStringLiteral("keys needs at least one --release-key"));
    if (options.timestampFloor && *options.timestampFloor < 0)
        return fail(Status::UsageError, QStringLiteral("the timestamp floor is a Unix time"));

    text = "tolva-keys 1\nversion " + QByteArray::number(options.version) + '\n';
    QSet<QByteArray> named;
    QString why;
    for (const auto &[keyword, arguments] : { std::pair("release", options.releaseKeys),
                                              std::pair("revoked", options.revokedKeys) }) {
        for (const QString &argument : arguments) {
            const std::optional<QByteArray> line = keyLine(argument, &why);
            if (!line)
                return fail(Status::UsageError, why);
            if (named.contains(keyIdOf(*line)))
                return fail(Status::UsageError, QStringLiteral("key %1 is named twice").arg(keyIdText(*line)));
            named.insert(keyIdOf(*line));
            text += QByteArray(keyword) + ' ' + *line + '\n';
        }
    }
    if (options.timestampFloor)
        text += "lower-timestamp-floor " + QByteArray::number(*options.timestampFloor) + '\n';
    return Status::Published;
}

KeyListPublisher::Status KeyListPublisher::checkEarlierList()
{
    const QString path = options.outFolder + '/' + KeyListName;
    QString why;
    const std::optional<KeyList> list = ReleaseKeys::read(options.outFolder, &why);
    if (!why.isEmpty())
        return fail(Status::ReleaseError, QStringLiteral("%1; remove it to start afresh").arg(why));
    if (!list)
        return Status::Published;
    if (list->version() >= options.version)
        return fail(Status::ReleaseError, QStringLiteral("%1 has version %2: a new key list needs a higher version")
                                                  .arg(path).arg(list->version()));
    return Status::Published;
}

KeyListPublisher::Status KeyListPublisher::run()
{
    if (const Status status = composeList(); status != Status::Published)
        return status;
    if (const Status status = checkEarlierList(); status != Status::Published)
        return status;

    QString why;
    std::optional<MinisignSecretKey> root;
    if (const Status status = SecretKeyFile::read(options.rootKeyFile, options.password, &root, &why);
        status != Status::Published)
        return fail(status, why);
    const QByteArray rootLine = root->publicKeyLine();
    const std::optional<KeyList> list = KeyList::parse(text, &why);
    if (!list)
        return fail(Status::UsageError, why);
    for (const MinisignKey &key : list->releaseKeys()) {
        if (key.keyId() == root->keyId())
            return fail(Status::UsageError, QStringLiteral("key %1 is the root key, which signs key lists only")
                                                    .arg(MinisignKey::keyIdText(key.keyId())));
    }

    const QByteArray comment = "timestamp:" + QByteArray::number(options.clock()) + "\tfile:" + KeyListName
            + "\tversion:" + QByteArray::number(options.version);
    PackageHasher hash;
    hash.addData(text);
    const QByteArray signature = MinisignSigner(*root).signHash(hash.result(), comment);
    // What an updater with this root key makes of it, before anything is published.
    const KeyListVerifier::Result proven = KeyListVerifier({ rootLine }).verify(text, signature, std::nullopt);
    if (!proven.verification.isOk())
        return fail(Status::Failed, QStringLiteral("the key list does not check out: ") + proven.verification.debugLine());

    const std::optional<StagingFolder> staging = StagingFolder::create(options.outFolder, &why);
    if (!staging)
        return fail(Status::OutputError, why);
    const QString signatureName = QLatin1String(KeyListName) + QLatin1String(Publisher::SignatureSuffix);
    if (!staging->write(KeyListName, text, &why) || !staging->write(signatureName, signature, &why)
            || !staging->moveIntoPlace({ signatureName, KeyListName }, &why))
        return fail(Status::OutputError, why);
    return Status::Published;
}
