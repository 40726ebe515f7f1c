/*
 * Turns the text of a minisign secret key file into a key held in memory from sodium_malloc, and
 * signs with it. readFile reads a bounded number of bytes and hands them to parse, which decodes
 * the record onto the stack, looks at it through Record and, for a protected key, unseals it in
 * place. The key id and key are then copied into Secret and must pass the checksum and key-pair
 * tests before the object is returned. keyId, publicKeyLine and sign dereference d unchecked, so
 * they need an object that came from a successful parse and has not been moved from.
 */
#include "minisignsecretkey.h"

#include "sodiumsupport_p.h"

#include <QFile>
#include <QtEndian>

#include <sodium.h>

#include <cstring>

namespace {

constexpr int SaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr int ChecksumSize = crypto_generichash_BYTES;
// Key id, secret key and checksum: the part a password protects.
constexpr int SealedSize = MinisignKey::KeyIdSize + MinisignSecretKey::SecretKeySize + ChecksumSize;
// Signature, key derivation and checksum algorithms, salt, two limits, the sealed part.
constexpr int RecordSize = 2 + 2 + 2 + SaltSize + 8 + 8 + SealedSize;
// With a 32-byte salt and a 32-byte checksum, the sealed part takes 8 + 64 + 32 = 104 bytes of a
// 158-byte record and so starts at byte 54.
constexpr int SealedOffset = RecordSize - SealedSize;

// A view that owns nothing: bytes must point to RecordSize bytes that outlive it. The salt is at
// 6, the two limits at 38 and 46.
struct Record
{
    const unsigned char *bytes;
    bool hasAlgorithm(const char *name) const { return std::memcmp(bytes, name, 2) == 0; }
    bool isScrypt() const { return std::memcmp(bytes + 2, "Sc", 2) == 0; }
    bool isPlain() const { return bytes[2] == 0 && bytes[3] == 0; }
    bool hasBlake2Checksum() const { return std::memcmp(bytes + 4, "B2", 2) == 0; }
    const unsigned char *salt() const { return bytes + 6; }
    // Stored little-endian, whatever the byte order of the host.
    quint64 opsLimit() const { return qFromLittleEndian<quint64>(bytes + 6 + SaltSize); }
    quint64 memLimit() const { return qFromLittleEndian<quint64>(bytes + 6 + SaltSize + 8); }
};

// The second line of the file, the key record, decoded.
bool decodeRecord(const QByteArray &file, unsigned char *record)
{
    const QList<QByteArray> lines = file.split('\n');
    // The count is tested first, so both lines exist when they are indexed. Lines after the second
    // are ignored.
    if (lines.size() < 2 || !lines[0].startsWith("untrusted comment:"))
        return false;
    return SodiumSupport::decodeBase64(lines[1].trimmed(), record, RecordSize);
}

} // namespace

// Lives in raw memory where no constructor or destructor runs, so it must stay made of plain
// bytes.
struct MinisignSecretKey::Secret
{
    MinisignKey::KeyId keyId;
    unsigned char secretKey[SecretKeySize];
};

// sodium_free overwrites the memory before releasing it and accepts null, which is what d holds
// until parse allocates.
MinisignSecretKey::MinisignSecretKey()
    : d(nullptr, [](Secret *secret) { sodium_free(secret); })
{
}

MinisignSecretKey::~MinisignSecretKey() = default;
// Moving hands over the pointer, not the bytes; the source is left with a null d.
MinisignSecretKey::MinisignSecretKey(MinisignSecretKey &&other) noexcept = default;
MinisignSecretKey &MinisignSecretKey::operator=(MinisignSecretKey &&other) noexcept = default;

std::optional<bool> MinisignSecretKey::isProtected(const QByteArray &file)
{
    unsigned char record[RecordSize];
    if (!decodeRecord(file, record))
        return std::nullopt;
    // Anything but two zero bytes counts as protected, even a derivation that parse does not know
    // and refuses.
    return !Record{ record }.isPlain();
}

std::optional<MinisignSecretKey> MinisignSecretKey::parse(const QByteArray &file, const PasswordSource &password,
                                                          QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<MinisignSecretKey> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    // Must come first: sodium_malloc below needs an initialized library.
    if (!SodiumSupport::ready())
        return fail(QStringLiteral("libsodium cannot be initialized"));
    if (file.size() > MaximumFileSize)
        return fail(QStringLiteral("the file is larger than a secret key file (%1 bytes)").arg(MaximumFileSize));

    MinisignSecretKey key;
    key.d.reset(static_cast<Secret *>(sodium_malloc(sizeof(Secret))));
    if (!key.d)
        return fail(QStringLiteral("no memory for the secret key"));
    // Wipes the record on whichever return ends parse; after unsealing it holds the secret key in
    // the clear.
    struct Wiped {
        unsigned char bytes[RecordSize];
        ~Wiped() { sodium_memzero(bytes, sizeof bytes); }
    } record;
    if (!decodeRecord(file, record.bytes))
        return fail(QStringLiteral("not a minisign secret key file"));
    const Record fields{ record.bytes };
    if (!fields.hasAlgorithm("Ed"))
        return fail(QStringLiteral("not an Ed25519 secret key"));
    if (!fields.hasBlake2Checksum())
        return fail(QStringLiteral("the secret key has an unknown checksum algorithm"));

    // Points into record, so the unsealing below happens in place and the copies that follow are
    // the same for plain and protected keys.
    unsigned char *sealed = record.bytes + SealedOffset;
    if (fields.isScrypt()) {
        // Calling an empty std::function throws, so one is treated as having no password to give.
        const std::optional<QByteArray> given = password ? password() : std::nullopt;
        if (!given)
            return fail(QStringLiteral("the secret key is protected by a password and none was given"));
        // Nobody makes keys with limits beyond these; larger ones would only exhaust memory.
        if (fields.memLimit() > (quint64(4) << 30) || fields.opsLimit() > (quint64(1) << 34))
            return fail(QStringLiteral("the secret key asks for unreasonable key derivation limits"));
        struct WipedStream {
            unsigned char bytes[SealedSize];
            ~WipedStream() { sodium_memzero(bytes, sizeof bytes); }
        } stream;
        // The limits come from the file itself and are still unverified, which is why they are
        // bounded before scrypt gets them.
        if (crypto_pwhash_scryptsalsa208sha256(stream.bytes, sizeof stream.bytes, given->constData(),
                                               quint64(given->size()), fields.salt(),
                                               fields.opsLimit(), size_t(fields.memLimit())) != 0)
            return fail(QStringLiteral("not enough memory to derive the key from the password"));
        // A wrong password causes no error here, just different bytes; the checksum comparison
        // below catches it.
        for (int i = 0; i < SealedSize; ++i)
            sealed[i] ^= stream.bytes[i];
    } else if (!fields.isPlain()) {
        return fail(QStringLiteral("the secret key is protected in an unknown way"));
    }

    // Copied before being checked; if a check fails, key goes out of scope and its memory is
    // freed.
    std::memcpy(key.d->keyId.data(), sealed, MinisignKey::KeyIdSize);
    std::memcpy(key.d->secretKey, sealed + MinisignKey::KeyIdSize, SecretKeySize);

    // The checksum covers the algorithm, the key id and the key; minisign leaves it empty in
    // keys without a password, where the key's own halves are compared below instead.
    const unsigned char *checksum = sealed + MinisignKey::KeyIdSize + SecretKeySize;
    unsigned char expected[ChecksumSize];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, ChecksumSize);
    // Hashes 2 + 8 + 64 = 74 bytes in the same order as minisign: the algorithm, then the unsealed
    // id and key.
    crypto_generichash_update(&state, record.bytes, 2);
    crypto_generichash_update(&state, sealed, MinisignKey::KeyIdSize + SecretKeySize);
    crypto_generichash_final(&state, expected, ChecksumSize);
    const bool checksumEmpty = sodium_is_zero(checksum, ChecksumSize);
    // An empty checksum excuses a plain key alone. A protected key is compared whatever it
    // decrypts to.
    if ((fields.isScrypt() || !checksumEmpty) && sodium_memcmp(expected, checksum, ChecksumSize) != 0) {
        return fail(fields.isScrypt() ? QStringLiteral("wrong password for the secret key")
                                      : QStringLiteral("the secret key is damaged (its checksum does not match)"));
    }
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // Takes the public half stored in the key. The seed, the other half, is expanded into a fresh
    // pair whose public key must equal it, since signing uses both halves and a mismatch would
    // give signatures that do not verify.
    crypto_sign_ed25519_sk_to_pk(publicKey, key.d->secretKey);
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char derivedPublic[crypto_sign_PUBLICKEYBYTES];
    unsigned char derivedSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_ed25519_sk_to_seed(seed, key.d->secretKey);
    crypto_sign_seed_keypair(derivedPublic, derivedSecret, seed);
    const bool consistent = sodium_memcmp(derivedPublic, publicKey, sizeof publicKey) == 0;
    // Wiped before the result is examined, so both outcomes are covered.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(derivedSecret, sizeof derivedSecret);
    if (!consistent)
        return fail(QStringLiteral("the secret key is damaged (its halves do not match)"));
    return key;
}

std::optional<MinisignSecretKey> MinisignSecretKey::readFile(const QString &path, const PasswordSource &password,
                                                             QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read the secret key %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // One byte over the limit is enough for parse to see that a file is too large, instead of
    // taking a cut-off file for a whole one.
    QByteArray bytes = file.read(MaximumFileSize + 1);
    std::optional<MinisignSecretKey> key = parse(bytes, password, error);
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    return key;
}

const MinisignKey::KeyId &MinisignSecretKey::keyId() const
{
    return d->keyId;
}

// Encodes 2 + 8 + 32 = 42 bytes: the algorithm, the key id and the public half taken from the
// secret key.
QByteArray MinisignSecretKey::publicKeyLine() const
{
    unsigned char encoded[2 + MinisignKey::KeyIdSize + MinisignKey::KeySize];
    std::memcpy(encoded, "Ed", 2);
    std::memcpy(encoded + 2, d->keyId.data(), MinisignKey::KeyIdSize);
    crypto_sign_ed25519_sk_to_pk(encoded + 2 + MinisignKey::KeyIdSize, d->secretKey);
    return SodiumSupport::encodeBase64(encoded, sizeof encoded);
}

// Signs the bytes exactly as passed; for the prehashed form the caller passes the hash.
std::array<unsigned char, 64> MinisignSecretKey::sign(const unsigned char *message, std::size_t size) const
{
    std::array<unsigned char, 64> signature {};
    crypto_sign_detached(signature.data(), nullptr, message, size, d->secretKey);
    return signature;
}
