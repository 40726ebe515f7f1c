#pragma once

#include "minisignkey.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

// A detached signature in minisign's format, parsed but not yet checked. Four lines:
//   untrusted comment: <ignored>
//   base64 of algorithm (2 bytes), key id (8), Ed25519 signature (64)
//   trusted comment: <text>
//   base64 of the global signature (64) over the signature and the trusted comment's text
class MinisignSignature
{
public:
    enum class Algorithm {
        Legacy,    // "Ed": the signature covers the file itself
        Prehashed, // "ED": the signature covers the BLAKE2b-512 hash of the file
    };

    static constexpr int SignatureSize = 64;
    static constexpr int MaximumFileSize = 8 * 1024;
    using SignatureBytes = std::array<unsigned char, SignatureSize>;

    // Parses the contents of a signature file. Anything but the exact format (over
    // MaximumFileSize bytes, a missing line, bad base64, wrong lengths, an unknown
    // algorithm) returns nothing and, when error is given, sets it to the reason.
    static std::optional<MinisignSignature> parse(const QByteArray &file, QString *error = nullptr);

    Algorithm algorithm() const { return m_algorithm; }
    const MinisignKey::KeyId &keyId() const { return m_keyId; }
    const SignatureBytes &signature() const { return m_signature; }
    const QByteArray &trustedComment() const { return m_trustedComment; }
    const SignatureBytes &globalSignature() const { return m_globalSignature; }

    // The "timestamp:<seconds>" item of the trusted comment (see TrustedComment), or nothing
    // when there is none or it is not a number.
    std::optional<qint64> timestamp() const;

private:
    Algorithm m_algorithm = Algorithm::Prehashed;
    MinisignKey::KeyId m_keyId {};
    SignatureBytes m_signature {};
    QByteArray m_trustedComment;
    SignatureBytes m_globalSignature {};
};
