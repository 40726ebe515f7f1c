#include "keylistverifier.h"

#include "minisigncheck_p.h"
#include "minisignsignature.h"
#include "sodiumsupport_p.h"

namespace {

using Status = VerificationResult::Status;

KeyListVerifier::Result refusal(Status status, const QString &detail)
{
    return { VerificationResult::failure(status, detail), std::nullopt };
}

} // namespace

KeyListVerifier::KeyListVerifier(const QList<QByteArray> &rootKeyLines)
{
    SodiumSupport::ready();
    for (const QByteArray &line : rootKeyLines) {
        QString error;
        if (const std::optional<MinisignKey> key = MinisignKey::parse(line, &error))
            m_rootKeys.push_back(*key);
        else
            m_keyError = QStringLiteral("configured root key: ") + error;
    }
    if (m_rootKeys.empty() && m_keyError.isEmpty())
        m_keyError = QStringLiteral("no root key is configured");
}

KeyListVerifier::Result KeyListVerifier::verify(const QByteArray &keyListFile,
                                                const QByteArray &signatureFile,
                                                std::optional<qint64> highestSeenVersion,
                                                qint64 minimumVersion) const
{
    if (!hasValidKeys())
        return refusal(Status::KeyListUnsigned, m_keyError);
    if (!SodiumSupport::ready())
        return refusal(Status::KeyListUnsigned, QStringLiteral("libsodium cannot be initialized"));

    QString error;
    const std::optional<MinisignSignature> signature = MinisignSignature::parse(signatureFile, &error);
    if (!signature)
        return refusal(Status::KeyListMalformed, QStringLiteral("its signature: ") + error);
    // Checked before the list is read: only a list a root key vouches for is parsed.
    if (keyListFile.size() > KeyList::MaximumFileSize)
        return refusal(Status::KeyListMalformed, QStringLiteral("key list of %1 bytes, more than the %2 allowed")
                                                         .arg(keyListFile.size()).arg(KeyList::MaximumFileSize));

    const MinisignKey *rootKey = nullptr;
    for (const MinisignKey &key : m_rootKeys) {
        if (key.keyId() == signature->keyId())
            rootKey = &key;
    }
    if (!rootKey)
        return refusal(Status::KeyListUnsigned, QStringLiteral("signed with key %1, which is not a root key")
                                                        .arg(MinisignKey::keyIdText(signature->keyId())));
    if (!MinisignCheck::bytesSigned(*signature, keyListFile, *rootKey))
        return refusal(Status::KeyListUnsigned, QStringLiteral("the signature does not match the key list"));
    if (!MinisignCheck::trustedCommentSigned(*signature, *rootKey))
        return refusal(Status::KeyListUnsigned,
                       QStringLiteral("the global signature does not match the trusted comment"));

    std::optional<KeyList> keyList = KeyList::parse(keyListFile, &error);
    if (!keyList)
        return refusal(Status::KeyListMalformed, error);
    if (highestSeenVersion && keyList->version() < *highestSeenVersion)
        return refusal(Status::KeyListRolledBack, QStringLiteral("version %1, but version %2 was accepted before")
                                                          .arg(keyList->version()).arg(*highestSeenVersion));
    // A fresh installation has seen no list: an old one that still names a release key
    // revoked since must not pass there either.
    if (keyList->version() < minimumVersion)
        return refusal(Status::KeyListRolledBack,
                       QStringLiteral("version %1, older than version %2, the oldest this updater accepts")
                               .arg(keyList->version()).arg(minimumVersion));

    Result result;
    result.verification.status = Status::Ok;
    result.keyList = std::move(keyList);
    return result;
}
