/*
 * Creates minisign key pairs, signs files and checks signatures inside the calling process with
 * libsodium. Key generation assembles both key files byte by byte; signing reads the secret key
 * file back, so it depends on the record layout written here. Verification takes the public key
 * from the pair's line in memory and the signature from disk. The functions share no state: the
 * result tells success from failure, and the reason goes out through error.
 */
#include "minisignstandin.h"

#include "verify/minisigncheck_p.h"
#include "verify/minisignkey.h"
#include "verify/minisignsecretkey.h"
#include "verify/minisignsignature.h"
#include "verify/minisignsigner.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sodium.h>

#include <cstring>

namespace {

constexpr int KeyIdSize = MinisignKey::KeyIdSize;
constexpr int SaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
// libsodium's secret key takes 64 bytes and this checksum 32, so with minisign's 8-byte key id the
// sealed part is 104 bytes.
constexpr int ChecksumSize = crypto_generichash_BYTES;
// Key id, secret key and checksum: what a password seals.
constexpr int SealedSize = KeyIdSize + crypto_sign_SECRETKEYBYTES + ChecksumSize;

// The constant result lets a bool function fail in one statement; functions returning an optional
// ignore it and return nullopt themselves. A null error drops the reason.
bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// An existing file is replaced, and a short write counts as a failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray bytes(const unsigned char *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// The record of minisign's secret key file: algorithms, key derivation, then the sealed part.
QByteArray secretKeyRecord(const unsigned char *keyId, const unsigned char *secretKey, const QByteArray &password)
{
    // The zero fill matters without a password: nothing below writes the checksum bytes then, so
    // they go out as zeros.
    unsigned char sealed[SealedSize] = {};
    std::memcpy(sealed, keyId, KeyIdSize);
    std::memcpy(sealed + KeyIdSize, secretKey, crypto_sign_SECRETKEYBYTES);
    // Salt and limits stay zero for an unprotected key but are still written, so both kinds of
    // record have the same length.
    unsigned char salt[SaltSize] = {};
    quint64 opsLimit = 0;
    quint64 memLimit = 0;
    if (!password.isEmpty()) {
        // The checksum covers the signature algorithm, the key id and the key; minisign -W
        // leaves it empty.
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, ChecksumSize);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>("Ed"), 2);
        // Hashing in two updates equals hashing the joined bytes, so the algorithm enters the
        // checksum without being stored in the sealed part.
        crypto_generichash_update(&state, sealed, KeyIdSize + crypto_sign_SECRETKEYBYTES);
        crypto_generichash_final(&state, sealed + KeyIdSize + crypto_sign_SECRETKEYBYTES, ChecksumSize);
        // A reader has to derive the same stream again, which is why the salt and both limits go
        // into the record in the clear.
        randombytes_buf(salt, sizeof salt);
        opsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
        memLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
        unsigned char stream[SealedSize];
        // Derivation fails when scrypt cannot get its memory; the empty array tells
        // generateKeyPair() so.
        if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.constData(), quint64(password.size()),
                                               salt, opsLimit, size_t(memLimit)) != 0)
            return QByteArray();
        // XOR with the derived stream is its own inverse, so a reader unseals the same way. The
        // checksum must be in place by now because it is masked too.
        for (int i = 0; i < SealedSize; ++i)
            sealed[i] ^= stream[i];
        sodium_memzero(stream, sizeof stream);
    }
    // With an 8-byte key id the offsets are: signature algorithm 0, key derivation 2, checksum
    // algorithm 4, salt 6, limits 38, sealed part 54, 158 bytes in all.
    QByteArray record("Ed");
    // The sized constructor is needed for the two zero bytes: a literal "\0\0" would be appended
    // as an empty C string and shift everything after it.
    record += password.isEmpty() ? QByteArray(2, '\0') : QByteArray("Sc");
    record += "B2";
    record += bytes(salt, sizeof salt);
    unsigned char limits[16];
    // The byte order is fixed whatever the host: a limit of 524288 (0x80000) becomes 00 00 08 00
    // 00 00 00 00.
    qToLittleEndian(opsLimit, limits);
    qToLittleEndian(memLimit, limits + 8);
    record += bytes(limits, sizeof limits);
    record += bytes(sealed, sizeof sealed);
    sodium_memzero(sealed, sizeof sealed);
    return record;
}

} // namespace

std::optional<MinisignTool::KeyPair> MinisignStandIn::generateKeyPair(const QString &folder, const QString &name,
                                                                      const QByteArray &password, QString *error)
{
    // A repeated call returns 1, so only a negative result is a failure. It has to precede the key
    // and random calls.
    if (sodium_init() < 0) {
        fail(error, QStringLiteral("libsodium cannot be initialized"));
        return std::nullopt;
    }
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    MinisignKey::KeyId keyId;
    crypto_sign_keypair(publicKey, secretKey);
    // The key id is random and not derived from the key; it only lets a signature be matched to
    // its key.
    randombytes_buf(keyId.data(), keyId.size());

    MinisignTool::KeyPair key;
    key.publicKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".pub");
    key.secretKeyFile = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    // 2 + 8 + 32 = 42 bytes, which encode to 56 base64 characters without padding.
    key.publicKeyLine = (QByteArray("Ed") + bytes(keyId.data(), keyId.size()) + bytes(publicKey, sizeof publicKey)).toBase64();
    const QByteArray record = secretKeyRecord(keyId.data(), secretKey, password);
    // Wiped before the record is looked at, so the failure return below is covered as well.
    sodium_memzero(secretKey, sizeof secretKey);
    if (record.isEmpty()) {
        fail(error, QStringLiteral("no memory to derive the key from the password"));
        return std::nullopt;
    }
    const QByteArray publicFile = "untrusted comment: minisign public key " + MinisignKey::keyIdText(keyId).toLatin1()
            + '\n' + key.publicKeyLine + '\n';
    const QByteArray secretFile = "untrusted comment: minisign encrypted secret key\n" + record.toBase64() + '\n';
    // The folder is not created here, so it must exist already.
    if (!writeFile(key.publicKeyFile, publicFile) || !writeFile(key.secretKeyFile, secretFile)) {
        fail(error, QStringLiteral("cannot write the key pair %1 in %2").arg(name, folder));
        return std::nullopt;
    }
    return key;
}

std::optional<QByteArray> MinisignStandIn::sign(const MinisignTool::KeyPair &key, const QString &file,
                                                MinisignTool::Form form, const QString &trustedComment,
                                                QString *error)
{
    // Like minisign without a terminal: a protected key finds no password.
    const std::optional<MinisignSecretKey> secretKey =
            MinisignSecretKey::readFile(key.secretKeyFile, MinisignSecretKey::PasswordSource(), error);
    if (!secretKey)
        return std::nullopt;
    const bool prehashed = form == MinisignTool::Form::Prehashed;
    QByteArray comment = trustedComment.toUtf8();
    // Null and empty differ: an empty comment is signed as it is, a null one is replaced. For
    // /tmp/a.bin, prehashed, that gives "timestamp:1700000000", "file:a.bin" and "hashed",
    // separated by tabs.
    if (trustedComment.isNull()) {
        comment = "timestamp:" + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + "\tfile:"
                + QFileInfo(file).fileName().toUtf8() + (prehashed ? "\thashed" : "");
    }
    if (prehashed)
        return MinisignSigner(*secretKey).signFile(file, comment, error);

    // The legacy form signs the file itself.
    QFile message(file);
    if (!message.open(QIODevice::ReadOnly)) {
        fail(error, QStringLiteral("cannot read %1").arg(file));
        return std::nullopt;
    }
    // Ed25519 takes the message in one call here, so the whole file is held in memory.
    const QByteArray data = message.readAll();
    const auto signature = secretKey->sign(reinterpret_cast<const unsigned char *>(data.constData()), std::size_t(data.size()));
    // The second signature covers the 64 raw signature bytes followed by the comment, without the
    // "trusted comment: " prefix or the newline. This ties the comment to this one signature.
    const QByteArray signed_ = bytes(signature.data(), signature.size()) + comment;
    const auto global = secretKey->sign(reinterpret_cast<const unsigned char *>(signed_.constData()), std::size_t(signed_.size()));
    // "Ed" marks the legacy form. The signature line holds 2 + 8 + 64 = 74 bytes, or 100 base64
    // characters.
    return "untrusted comment: signature from minisign secret key\n"
            + (QByteArray("Ed") + bytes(secretKey->keyId().data(), KeyIdSize) + bytes(signature.data(), signature.size())).toBase64()
            + "\ntrusted comment: " + comment + '\n' + bytes(global.data(), global.size()).toBase64() + '\n';
}

// The checks run from parsing to key id, file signature and comment signature, and the first to
// fail supplies the reason.
bool MinisignStandIn::verify(const MinisignTool::KeyPair &key, const QString &file, const QString &signatureFile,
                             QString *trustedComment, QString *error)
{
    if (sodium_init() < 0)
        return fail(error, QStringLiteral("libsodium cannot be initialized"));
    // Kept apart from error, which may be null, and so that a prefix can say which input was bad.
    QString reason;
    const std::optional<MinisignKey> publicKey = MinisignKey::parse(key.publicKeyLine, &reason);
    if (!publicKey)
        return fail(error, QStringLiteral("the public key: %1").arg(reason));
    QFile signatureBytes(signatureFile);
    QFile message(file);
    if (!signatureBytes.open(QIODevice::ReadOnly) || !message.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read %1 or %2").arg(file, signatureFile));
    const std::optional<MinisignSignature> signature = MinisignSignature::parse(signatureBytes.readAll(), &reason);
    if (!signature)
        return fail(error, QStringLiteral("the signature: %1").arg(reason));
    // Compared first so that a signature by another key is reported as such and not as an altered
    // file.
    if (signature->keyId() != publicKey->keyId())
        return fail(error, QStringLiteral("signature key id %1, key id %2")
                                   .arg(MinisignKey::keyIdText(signature->keyId()), MinisignKey::keyIdText(publicKey->keyId())));
    if (!MinisignCheck::bytesSigned(*signature, message.readAll(), *publicKey))
        return fail(error, QStringLiteral("signature verification failed"));
    // Needs its own check: the file's signature does not cover the comment, so it can still match
    // when the comment was changed.
    if (!MinisignCheck::trustedCommentSigned(*signature, *publicKey))
        return fail(error, QStringLiteral("comment signature verification failed"));
    // Written only after both signatures have passed; on failure the caller's string keeps its old
    // value.
    if (trustedComment)
        *trustedComment = QString::fromUtf8(signature->trustedComment());
    return true;
}
