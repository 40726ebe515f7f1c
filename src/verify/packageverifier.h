#pragma once

#include "minisignkey.h"
#include "releaseversion.h"
#include "verificationresult.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class PackageHasher;

// What a build requires of a package's signature beyond being made by a trusted key over
// exactly this package.
struct SignaturePolicy
{
    // How far a timestamp may be ahead of this machine's clock: more is a key's abuse (or a
    // clock far off), and would lock out every honest package signed until then.
    static constexpr qint64 AllowedFutureSeconds = 24 * 60 * 60;
    // How long after its expiry a signature is still taken, for clocks that run behind.
    static constexpr qint64 AllowedClockSkewSeconds = 60 * 60;

    QByteArray product;         // empty: any product, or none
    QByteArray channel;         // empty: any channel, or none
    bool requireExpiry = false; // refuse a signature without "expires:"
    bool requireVersion = false; // refuse a signature without "version:"
    std::optional<qint64> now;  // the clock to judge by; nothing: this machine's
};

// Decides whether a downloaded package may be installed: its minisign signature must be
// made by a trusted, unrevoked key over exactly this package, its trusted comment must be the
// signed one and say what the policy requires (product, channel, a time not far in the future,
// an expiry not passed), it must carry a timestamp, and it must not be older than the installed
// package (or, while none is installed, than the oldest time the build accepts). A release that
// states its version must not be of a lower one than the installed release; one that states
// none is judged by its time alone.
class PackageVerifier
{
public:
    // The key as minisign prints it ("RW..."). A key that does not parse refuses every package.
    explicit PackageVerifier(const QByteArray &publicKeyLine);
    // Any of keys may have signed the package; a signature by one of revoked is refused.
    PackageVerifier(std::vector<MinisignKey> keys, std::vector<MinisignKey> revoked);

    bool hasValidKey() const { return !m_keys.empty(); }

    void setPolicy(const SignaturePolicy &policy) { m_policy = policy; }

    // signatureFile: the contents of the package's .minisig file.
    // hashedWhileWritten: the hash taken while the package was written; used when it
    //   covers as many bytes as the file holds, otherwise the file is read again.
    // installedTimestamp: the signed timestamp of the installed package, if any.
    // minimumTimestamp: the oldest signed timestamp accepted while none is installed.
    // installedVersion: the version of the newest versioned release installed, if any.
    // A signature without a timestamp is refused.
    VerificationResult verify(const QByteArray &signatureFile, const QString &packagePath,
                              const PackageHasher *hashedWhileWritten,
                              std::optional<qint64> installedTimestamp,
                              qint64 minimumTimestamp = 0,
                              const std::optional<ReleaseVersion> &installedVersion = std::nullopt) const;

private:
    std::vector<MinisignKey> m_keys;
    std::vector<MinisignKey> m_revoked;
    QString m_keyError;
    SignaturePolicy m_policy;
};
