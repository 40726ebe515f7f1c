#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class MinisignSecretKey;

// Writes detached signatures in minisign's format (the prehashed form, minisign's default:
// the signature covers the BLAKE2b-512 of the file), which the updater and minisign -V check.
// The trusted comment is the caller's: it is signed along with the signature, so whatever
// the updater must rely on (the signing time, and whatever else a release states) goes there.
class MinisignSigner
{
public:
    explicit MinisignSigner(const MinisignSecretKey &key);

    // The contents of the signature file for a file whose BLAKE2b-512 is hash. The trusted
    // comment is one line; a line break in it is refused (returns an empty array).
    QByteArray signHash(const QByteArray &hash, const QByteArray &trustedComment) const;

    // Hashes the file and signs it; nothing, with the reason in error, when it cannot be read.
    std::optional<QByteArray> signFile(const QString &path, const QByteArray &trustedComment,
                                       QString *error = nullptr) const;

private:
    const MinisignSecretKey &key;
};
