/*
 * Builds the text of a prehashed signature file. signFile hashes the file with PackageHasher and
 * passes the digest to signHash, which signs the digest, then signs that signature together with
 * the trusted comment, and lays out the four lines. The signer keeps a reference to the key, so
 * the key must outlive it.
 */
#include "minisignsigner.h"

#include "minisignkey.h"
#include "minisignsecretkey.h"
#include "packagehasher.h"
#include "sodiumsupport_p.h"

#include <QFile>

#include <cstring>

MinisignSigner::MinisignSigner(const MinisignSecretKey &key)
    : key(key)
{
}

QByteArray MinisignSigner::signHash(const QByteArray &hash, const QByteArray &trustedComment) const
{
    // A line break would spread the comment over more lines than the format's four, and
    // MinisignSignature::parse would refuse the file.
    if (hash.size() != PackageHasher::HashSize || trustedComment.contains('\n') || trustedComment.contains('\r'))
        return QByteArray();

    const auto signature = key.sign(reinterpret_cast<const unsigned char *>(hash.constData()),
                                    std::size_t(hash.size()));
    unsigned char line[2 + MinisignKey::KeyIdSize + 64];
    std::memcpy(line, "ED", 2);
    std::memcpy(line + 2, key.keyId().data(), MinisignKey::KeyIdSize);
    std::memcpy(line + 2 + MinisignKey::KeyIdSize, signature.data(), signature.size());

    // The global signature binds the trusted comment to this signature.
    QByteArray global(reinterpret_cast<const char *>(signature.data()), int(signature.size()));
    // The text is added without its "trusted comment: " prefix, just as the parser keeps it.
    global += trustedComment;
    const auto globalSignature = key.sign(reinterpret_cast<const unsigned char *>(global.constData()),
                                          std::size_t(global.size()));

    QByteArray file = "untrusted comment: signature from tolva-publish secret key "
            + MinisignKey::keyIdText(key.keyId()).toLatin1() + '\n';
    file += SodiumSupport::encodeBase64(line, sizeof line) + '\n';
    file += "trusted comment: " + trustedComment + '\n';
    file += SodiumSupport::encodeBase64(globalSignature.data(), globalSignature.size()) + '\n';
    return file;
}

std::optional<QByteArray> MinisignSigner::signFile(const QString &path, const QByteArray &trustedComment,
                                                   QString *error) const
{
    PackageHasher hasher;
    if (!hasher.addFile(path)) {
        if (error)
            *error = QStringLiteral("cannot read %1 to sign it").arg(path);
        return std::nullopt;
    }
    const QByteArray signature = signHash(hasher.result(), trustedComment);
    // A digest from PackageHasher has the right size, so an empty result here can only mean a line
    // break in the comment.
    if (signature.isEmpty()) {
        if (error)
            *error = QStringLiteral("the trusted comment must be one line");
        return std::nullopt;
    }
    return signature;
}
