#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

// A minisign public key: the Ed25519 key a vendor signs its packages with, and the
// 8-byte id that names it in every signature.
class MinisignKey
{
public:
    static constexpr int KeyIdSize = 8;
    static constexpr int KeySize = 32;
    using KeyId = std::array<unsigned char, KeyIdSize>;
    using KeyBytes = std::array<unsigned char, KeySize>;

    // Parses the base64 line that minisign prints for a public key (it starts with "RW";
    // surrounding white space is ignored). On failure returns nothing and, when error is
    // given, sets it to the reason.
    static std::optional<MinisignKey> parse(const QByteArray &line, QString *error = nullptr);

    const KeyId &keyId() const { return m_keyId; }
    const KeyBytes &keyBytes() const { return m_key; }

    // A key id the way minisign prints it (16 hexadecimal digits).
    static QString keyIdText(const KeyId &keyId);

private:
    KeyId m_keyId {};
    KeyBytes m_key {};
};
