/*
 * Checks a package in a fixed order and stops at the first refusal: usable keys and libsodium, the
 * signature's format, its key id, the package's bytes, the trusted comment's own signature, and
 * last what that comment says. The comment is parsed only after its signature has matched, so the
 * product, times and version judged here come from signed text. The helpers that read the package
 * return nothing when they cannot, which verify() reports differently from a signature that does
 * not match. verify() changes no member, so the policy must be set before it is called.
 */
#include "packageverifier.h"

#include "minisigncheck_p.h"
#include "minisignsignature.h"
#include "packagehasher.h"
#include "sodiumsupport_p.h"
#include "trustedcomment.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

using Status = VerificationResult::Status;

// The hash taken during the write counts only when it covers as many bytes as the file now has;
// with no hasher, or after a resumed download whose first part was never added, the file is hashed
// from disk. Only the lengths are compared, so the caller must pass the hasher that was fed this
// very file.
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
    // An empty file has no bytes to map, so it is checked as a message of length zero instead of
    // being reported as unreadable.
    if (size == 0)
        return MinisignCheck::signs(signature.signature(), nullptr, 0, key);
    const uchar *bytes = file.map(0, size);
    if (!bytes)
        return std::nullopt;
    const bool verified = MinisignCheck::signs(signature.signature(), bytes, size, key);
    // The mapped bytes are gone after this, so the check has to be finished first. The cast is
    // needed because unmap() takes a pointer to non-const bytes.
    file.unmap(const_cast<uchar *>(bytes));
    return verified;
}

// Nothing means that the package could not be read, false that it was read and does not match. A
// prehashed signature is checked over the 64 bytes of the hash, a legacy one over the file's
// contents.
std::optional<bool> verifyPackage(const MinisignSignature &signature, const QString &packagePath,
                                  const PackageHasher *hashedWhileWritten, const MinisignKey &key)
{
    if (signature.algorithm() == MinisignSignature::Algorithm::Legacy)
        return verifyWholeFile(signature, packagePath, key);

    const QByteArray hash = packageHash(packagePath, hashedWhileWritten);
    // hashFile() gives an empty array for a file it cannot read; without this test that array
    // would be checked as a message and reported as a bad signature.
    if (hash.size() != PackageHasher::HashSize)
        return std::nullopt;
    return MinisignCheck::signs(signature.signature(), reinterpret_cast<const unsigned char *>(hash.constData()),
                                hash.size(), key);
}

QString algorithmName(MinisignSignature::Algorithm algorithm)
{
    return algorithm == MinisignSignature::Algorithm::Legacy ? QStringLiteral("legacy")
                                                              : QStringLiteral("prehashed");
}

// The result points into keys, so it holds only while that vector is unchanged. With two keys of
// the same id, the first one is used.
const MinisignKey *keyWithId(const std::vector<MinisignKey> &keys, const MinisignKey::KeyId &id)
{
    for (const MinisignKey &key : keys) {
        if (key.keyId() == id)
            return &key;
    }
    return nullptr;
}

QString keyIdList(const std::vector<MinisignKey> &keys)
{
    QStringList ids;
    for (const MinisignKey &key : keys)
        ids += MinisignKey::keyIdText(key.keyId());
    return ids.join(QLatin1String(", "));
}

// The cut at 64 bytes keeps a long item from swelling the debug line. A missing item reads none
// without quotes, so it differs from an item whose value is the word: 'none'.
QString quoted(const std::optional<QByteArray> &value)
{
    return value ? QLatin1Char('\'') + QString::fromLatin1(value->left(64)) + QLatin1Char('\'')
                 : QStringLiteral("none");
}

// What the trusted comment says against what the build requires, after the comment is proven.
std::optional<VerificationResult> policyRefusal(const TrustedComment &comment, const SignaturePolicy &policy)
{
    // This comes first because parse() still returns values beside an error: for a product named
    // twice it keeps the first, which must not be judged as if it were the only one.
    if (!comment.error().isEmpty())
        return VerificationResult::failure(Status::Malformed, comment.error());
    // An absent item is unequal to every required value, so a comment that names no product is
    // refused here too, as is one without a channel below.
    if (!policy.product.isEmpty() && comment.product() != policy.product)
        return VerificationResult::failure(Status::WrongProduct,
                                           QStringLiteral("signed for product %1, this is '%2'")
                                                   .arg(quoted(comment.product()), QString::fromLatin1(policy.product)));
    if (!policy.channel.isEmpty() && comment.channel() != policy.channel)
        return VerificationResult::failure(Status::WrongChannel,
                                           QStringLiteral("signed for channel %1, this is '%2'")
                                                   .arg(quoted(comment.channel()), QString::fromLatin1(policy.channel)));

    // One reading of the clock serves both time tests. With now at 1000000, a timestamp of 1086400
    // still passes and 1086401 is refused.
    const qint64 now = policy.now.value_or(QDateTime::currentSecsSinceEpoch());
    if (comment.timestamp() && *comment.timestamp() > now + SignaturePolicy::AllowedFutureSeconds)
        return VerificationResult::failure(Status::FromTheFuture,
                                           QStringLiteral("signed timestamp %1, more than a day after this clock's %2")
                                                   .arg(*comment.timestamp()).arg(now));
    if (policy.requireVersion && !comment.version())
        return VerificationResult::failure(Status::NoVersion, QStringLiteral("the trusted comment has no version"));
    // An expiry that is present but unreadable was already refused through error(), so nothing
    // here means that the item is absent.
    if (policy.requireExpiry && !comment.expires())
        return VerificationResult::failure(Status::NoExpiry, QStringLiteral("the trusted comment has no expiry"));
    // An expiry of 1000000 is accepted up to a clock of 1003600 and refused from 1003601. The sum
    // cannot overflow, since a parsed time has at most 18 digits.
    if (comment.expires() && *comment.expires() + SignaturePolicy::AllowedClockSkewSeconds < now)
        return VerificationResult::failure(Status::Expired, QStringLiteral("expired at %1, this clock says %2")
                                                                    .arg(*comment.expires()).arg(now));
    return std::nullopt;
}

} // namespace

// A line that does not parse leaves m_keys empty and the reason in m_keyError, which verify() then
// gives as its refusal.
PackageVerifier::PackageVerifier(const QByteArray &publicKeyLine)
{
    // The result can be ignored here: verify() asks again and refuses when the answer is false.
    SodiumSupport::ready();
    if (const std::optional<MinisignKey> key = MinisignKey::parse(publicKeyLine, &m_keyError))
        m_keys.push_back(*key);
}

PackageVerifier::PackageVerifier(std::vector<MinisignKey> keys, std::vector<MinisignKey> revoked)
    : m_keys(std::move(keys))
    , m_revoked(std::move(revoked))
{
    SodiumSupport::ready();
    if (m_keys.empty())
        m_keyError = QStringLiteral("no release key");
}

VerificationResult PackageVerifier::verify(const QByteArray &signatureFile,
                                           const QString &packagePath,
                                           const PackageHasher *hashedWhileWritten,
                                           std::optional<qint64> installedTimestamp,
                                           qint64 minimumTimestamp,
                                           const std::optional<ReleaseVersion> &installedVersion) const
{
    if (m_keys.empty())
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

    // Revoked keys are looked up before the accepted ones, so a key that is in both lists is
    // refused, and one that is only revoked is not reported as merely unknown.
    if (keyWithId(m_revoked, signature->keyId()))
        return VerificationResult::failure(Status::RevokedKey,
                                           QStringLiteral("signed with key %1, which the key list revokes")
                                                   .arg(MinisignKey::keyIdText(signature->keyId())));
    const MinisignKey *key = keyWithId(m_keys, signature->keyId());
    if (!key)
        return VerificationResult::failure(
                Status::WrongKeyId,
                QStringLiteral("signed with key %1, expected %2")
                        .arg(MinisignKey::keyIdText(signature->keyId()), keyIdList(m_keys)));

    // The key id only selects which key to try; the proof is this check over the package's
    // contents.
    const std::optional<bool> packageVerified =
            verifyPackage(*signature, packagePath, hashedWhileWritten, *key);
    if (!packageVerified)
        return VerificationResult::failure(Status::BadSignature,
                                           QStringLiteral("the package cannot be read: ") + packagePath);
    if (!*packageVerified)
        return VerificationResult::failure(
                Status::BadSignature,
                QStringLiteral("the %1 signature does not match the package")
                        .arg(algorithmName(signature->algorithm())));

    // The package's signature does not cover the trusted comment; minisign's global signature
    // does. Without this step, a genuine package signature could be paired with an altered
    // timestamp, product or version.
    if (!MinisignCheck::trustedCommentSigned(*signature, *key))
        return VerificationResult::failure(
                Status::BadTrustedComment,
                QStringLiteral("the global signature does not match the trusted comment"));

    const TrustedComment comment = TrustedComment::parse(signature->trustedComment());
    if (std::optional<VerificationResult> refusal = policyRefusal(comment, m_policy))
        return *refusal;

    // Without a time, an old signed package could not be told from a new one.
    const std::optional<qint64> timestamp = comment.timestamp();
    if (!timestamp)
        return VerificationResult::failure(
                Status::NoTimestamp,
                installedTimestamp ? QStringLiteral("the trusted comment has no timestamp; the installed package is from %1")
                                             .arg(*installedTimestamp)
                                   : QStringLiteral("the trusted comment has no timestamp"));
    // A release older than the installed one, served again or published again by mistake.
    const std::optional<ReleaseVersion> version = comment.version();
    // The version is judged apart from the time: 1.4.1 signed later than an installed 1.4.2 is
    // refused here. An equal or higher version must still pass the time test below, and when
    // either version is unknown the time alone decides.
    if (version && installedVersion && *version < *installedVersion)
        return VerificationResult::failure(
                Status::OlderVersion,
                QStringLiteral("version %1, installed %2")
                        .arg(QString::fromLatin1(version->text()), QString::fromLatin1(installedVersion->text())));
    // An equal timestamp passes, so the installed package itself can be installed again.
    if (installedTimestamp && *timestamp < *installedTimestamp)
        return VerificationResult::failure(
                Status::OlderThanInstalled,
                QStringLiteral("signed timestamp %1, installed %2")
                        .arg(*timestamp).arg(*installedTimestamp));
    // Until an installation records a time, the build's own floor keeps older packages out.
    if (!installedTimestamp && *timestamp < minimumTimestamp)
        return VerificationResult::failure(
                Status::BeforeBuildFloor,
                QStringLiteral("signed timestamp %1, none installed, this build accepts %2 or later")
                        .arg(*timestamp).arg(minimumTimestamp));

    // A new result starts as Malformed, so Ok has to be set explicitly. The version stays empty
    // when the comment states none.
    VerificationResult result;
    result.status = Status::Ok;
    result.timestamp = timestamp;
    if (version)
        result.version = version->text();
    return result;
}
