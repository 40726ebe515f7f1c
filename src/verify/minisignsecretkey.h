#pragma once

#include "minisignkey.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

// A minisign secret key, read from the file the minisign tool writes (two lines: an untrusted
// comment, then the base64 of the key record), with or without a password. A protected key is
// decrypted with the password through scrypt, as minisign does. The key bytes live in memory
// locked away from swap where the system allows, and are wiped when the object goes.
class MinisignSecretKey
{
public:
    static constexpr int SecretKeySize = 64; // Ed25519: the seed, then the public key
    static constexpr int MaximumFileSize = 4 * 1024;

    // Supplies the password of a protected key; returns nothing when there is none to give.
    using PasswordSource = std::function<std::optional<QByteArray>()>;

    ~MinisignSecretKey();
    MinisignSecretKey(MinisignSecretKey &&other) noexcept;
    MinisignSecretKey &operator=(MinisignSecretKey &&other) noexcept;

    // Whether the key in file needs a password; nothing when file is no minisign secret key.
    static std::optional<bool> isProtected(const QByteArray &file);

    // Parses the contents of a secret key file; the password is asked only when the key is
    // protected. Fails with the reason for anything but a key that decrypts and checks out
    // (a wrong password is told as such).
    static std::optional<MinisignSecretKey> parse(const QByteArray &file, const PasswordSource &password,
                                                  QString *error = nullptr);
    static std::optional<MinisignSecretKey> readFile(const QString &path, const PasswordSource &password,
                                                     QString *error = nullptr);

    const MinisignKey::KeyId &keyId() const;
    // The public half, as MinisignKey::parse reads it from minisign's public key line.
    QByteArray publicKeyLine() const;

    // The Ed25519 signature of message.
    std::array<unsigned char, 64> sign(const unsigned char *message, std::size_t size) const;

private:
    MinisignSecretKey();
    struct Secret;
    std::unique_ptr<Secret, void (*)(Secret *)> d;
};
