#include "minisignkey.h"

#include "sodiumsupport_p.h"

#include <cstring>

namespace {

// Algorithm (2 bytes), key id, key.
constexpr std::size_t EncodedKeySize = 2 + MinisignKey::KeyIdSize + MinisignKey::KeySize;
constexpr unsigned char Ed25519[2] = { 'E', 'd' };

} // namespace

std::optional<MinisignKey> MinisignKey::parse(const QByteArray &line, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<MinisignKey> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    const QByteArray text = line.trimmed();
    if (text.isEmpty())
        return fail(QStringLiteral("the public key is empty"));

    unsigned char decoded[EncodedKeySize];
    if (!SodiumSupport::decodeBase64(text, decoded, sizeof decoded))
        return fail(QStringLiteral("the public key is not the base64 of %1 bytes").arg(EncodedKeySize));
    if (std::memcmp(decoded, Ed25519, sizeof Ed25519) != 0)
        return fail(QStringLiteral("the public key is not an Ed25519 key"));

    MinisignKey key;
    std::memcpy(key.m_keyId.data(), decoded + 2, KeyIdSize);
    std::memcpy(key.m_key.data(), decoded + 2 + KeyIdSize, KeySize);
    return key;
}

QString MinisignKey::keyIdText(const KeyId &keyId)
{
    // minisign stores the id little-endian and prints it as a number.
    QString text;
    for (auto byte = keyId.rbegin(); byte != keyId.rend(); ++byte)
        text += QStringLiteral("%1").arg(uint(*byte), 2, 16, QLatin1Char('0')).toUpper();
    return text;
}
