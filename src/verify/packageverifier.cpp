#include "packageverifier.h"

#include "minisignsignature.h"
#include "packagehasher.h"
#include "sodiumsupport_p.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

namespace {

using Status = VerificationResult::Status;

bool verifyDetached(const MinisignSignature::SignatureBytes &signature, const unsigned char *message,
                    qint64 size, const MinisignKey &key)
{
    return crypto_sign_verify_detached(signature.data(), message,
                                       static_cast<unsigned long long>(size),
                                       key.keyBytes().data()) == 0;
}

QByteArray packageHash(const QString &packagePath, const PackageHasher *hashedWhileWritten)
{
    if (hashedWhileWritten && hashedWhileWritten->bytesHashed() == QFileInfo(packagePath).size())
        return hashedWhileWritten->result();
    return PackageHasher::hashFile(packagePath);
}

// The legacy form signs the file itself: it is mapped rather than read into memory.
std::optional<bool> verifyWholeFile(const MinisignSignature &signature, const QString &packagePath,
                                    const MinisignKey &key)
{
    QFile file(packagePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    if (size == 0)
        return verifyDetached(signature.signature(), nullptr, 0, key);
    const uchar *bytes = file.map(0, size);
    if (!bytes)
        return std::nullopt;
    const bool verified = verifyDetached(signature.signature(), bytes, size, key);
    file.unmap(const_cast<uchar *>(bytes));
    return verified;
}

std::optional<bool> verifyPackage(const MinisignSignature &signature, const QString &packagePath,
                                  const PackageHasher *hashedWhileWritten, const MinisignKey &key)
{
    if (signature.algorithm() == MinisignSignature::Algorithm::Legacy)
        return verifyWholeFile(signature, packagePath, key);

    const QByteArray hash = packageHash(packagePath, hashedWhileWritten);
    if (hash.size() != PackageHasher::HashSize)
        return std::nullopt;
    return verifyDetached(signature.signature(), reinterpret_cast<const unsigned char *>(hash.constData()),
                          hash.size(), key);
}

bool verifyTrustedComment(const MinisignSignature &signature, const MinisignKey &key)
{
    const QByteArray signedText =
            QByteArray(reinterpret_cast<const char *>(signature.signature().data()),
                       MinisignSignature::SignatureSize)
            + signature.trustedComment();
    return verifyDetached(signature.globalSignature(),
                          reinterpret_cast<const unsigned char *>(signedText.constData()),
                          signedText.size(), key);
}

QString algorithmName(MinisignSignature::Algorithm algorithm)
{
    return algorithm == MinisignSignature::Algorithm::Legacy ? QStringLiteral("legacy")
                                                              : QStringLiteral("prehashed");
}

} // namespace

PackageVerifier::PackageVerifier(const QByteArray &publicKeyLine)
    : m_key(MinisignKey::parse(publicKeyLine, &m_keyError))
{
    SodiumSupport::ready();
}

VerificationResult PackageVerifier::verify(const QByteArray &signatureFile,
                                           const QString &packagePath,
                                           const PackageHasher *hashedWhileWritten,
                                           std::optional<qint64> installedTimestamp,
                                           qint64 minimumTimestamp) const
{
    if (!m_key)
        return VerificationResult::failure(Status::Malformed,
                                           QStringLiteral("configured key: ") + m_keyError);
    if (!SodiumSupport::ready())
        return VerificationResult::failure(Status::BadSignature,
                                           QStringLiteral("libsodium cannot be initialized"));

    QString parseError;
    const std::optional<MinisignSignature> signature =
            MinisignSignature::parse(signatureFile, &parseError);
    if (!signature)
        return VerificationResult::failure(Status::Malformed, parseError);

    if (signature->keyId() != m_key->keyId())
        return VerificationResult::failure(
                Status::WrongKeyId,
                QStringLiteral("signed with key %1, expected %2")
                        .arg(MinisignKey::keyIdText(signature->keyId()),
                             MinisignKey::keyIdText(m_key->keyId())));

    const std::optional<bool> packageVerified =
            verifyPackage(*signature, packagePath, hashedWhileWritten, *m_key);
    if (!packageVerified)
        return VerificationResult::failure(Status::BadSignature,
                                           QStringLiteral("the package cannot be read: ") + packagePath);
    if (!*packageVerified)
        return VerificationResult::failure(
                Status::BadSignature,
                QStringLiteral("the %1 signature does not match the package")
                        .arg(algorithmName(signature->algorithm())));

    if (!verifyTrustedComment(*signature, *m_key))
        return VerificationResult::failure(
                Status::BadTrustedComment,
                QStringLiteral("the global signature does not match the trusted comment"));

    // Without a time, an old signed package could not be told from a new one.
    const std::optional<qint64> timestamp = signature->timestamp();
    if (!timestamp)
        return VerificationResult::failure(
                Status::NoTimestamp,
                installedTimestamp ? QStringLiteral("the trusted comment has no timestamp; the installed package is from %1")
                                             .arg(*installedTimestamp)
                                   : QStringLiteral("the trusted comment has no timestamp"));
    if (installedTimestamp && *timestamp < *installedTimestamp)
        return VerificationResult::failure(
                Status::OlderThanInstalled,
                QStringLiteral("signed timestamp %1, installed %2")
                        .arg(*timestamp).arg(*installedTimestamp));
    // Until an installation records a time, the build's own floor keeps older packages out.
    if (!installedTimestamp && *timestamp < minimumTimestamp)
        return VerificationResult::failure(
                Status::OlderThanInstalled,
                QStringLiteral("signed timestamp %1, none installed, this build accepts %2 or later")
                        .arg(*timestamp).arg(minimumTimestamp));

    VerificationResult result;
    result.status = Status::Ok;
    result.timestamp = timestamp;
    return result;
}
