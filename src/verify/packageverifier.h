#pragma once

#include "minisignkey.h"
#include "verificationresult.h"

#include <QByteArray>
#include <QString>

#include <optional>

class PackageHasher;

// Decides whether a downloaded package may be installed: its minisign signature must be
// made by the configured key over exactly this package, its trusted comment must be the
// signed one, it must carry a timestamp, and it must not be older than the installed package
// (or, while none is installed, than the oldest time the build accepts).
class PackageVerifier
{
public:
    // The key as minisign prints it ("RW..."). A key that does not parse refuses every package.
    explicit PackageVerifier(const QByteArray &publicKeyLine);

    bool hasValidKey() const { return m_key.has_value(); }

    // signatureFile: the contents of the package's .minisig file.
    // hashedWhileWritten: the hash taken while the package was written; used when it
    //   covers as many bytes as the file holds, otherwise the file is read again.
    // installedTimestamp: the signed timestamp of the installed package, if any.
    // minimumTimestamp: the oldest signed timestamp accepted while none is installed.
    // A signature without a timestamp is refused.
    VerificationResult verify(const QByteArray &signatureFile, const QString &packagePath,
                              const PackageHasher *hashedWhileWritten,
                              std::optional<qint64> installedTimestamp,
                              qint64 minimumTimestamp = 0) const;

private:
    std::optional<MinisignKey> m_key;
    QString m_keyError;
};
