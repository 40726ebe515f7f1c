#pragma once

#include "publishstatus.h"

#include "verify/minisignsecretkey.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class MinisignSigner;
class PackageHasher;
class TrustedComment;

// Signs the release in an output folder again with a new expiry, without touching the package
// or its index: the scheduled job that keeps the current release's signature fresh.
//
// The new signature keeps the signed timestamp of the one it replaces. The timestamp says when
// the package was released, and the updater refuses a package older than the installed one and
// takes one of the same time: an updater that installed this package accepts its refreshed
// signature, and a refresh can never make an earlier package pass for a later one. A frozen
// server replaying the superseded signature is refused once that signature has expired.
//
// Only a release whose signature proves it is signed again: made by this secret key, or by
// another release key of the Tolva.keys beside it (not revoked there), over exactly this
// package. The version is kept, product and channel too unless new ones are given. A signed chunk index must
// be the index of this package and is signed again with the same statement.
class SignatureRefresher
{
public:
    using Status = PublishStatus;

    struct Options
    {
        QString outFolder;
        QString secretKeyFile;
        MinisignSecretKey::PasswordSource password;
        std::optional<qint64> expiresIn; // seconds after the refresh; needed
        std::optional<QByteArray> product; // nothing: the one signed before, if any
        std::optional<QByteArray> channel;
        // The time of the refresh; this machine's clock by default.
        std::function<qint64()> clock;
    };

    explicit SignatureRefresher(Options options);

    Status run();

    QString errorString() const { return error; }
    // What the new signatures state, for the summary.
    qint64 timestamp() const { return signedTimestamp; }
    // The version the signature states, kept as well; empty: none.
    QByteArray version() const { return signedVersion; }
    qint64 expires() const { return signedExpiry; }
    bool indexSigned() const { return indexRefreshed; }

private:
    Status fail(Status status, const QString &reason);
    Status checkOptions();
    bool readTrustedKeys(const MinisignSecretKey &key);
    std::optional<TrustedComment> provenStatement(const QString &path, const PackageHasher &hash, QString *why) const;
    std::optional<QByteArray> signedIndex(const QString &indexPath, const QString &packagePath,
                                          const PackageHasher &packageHash, const MinisignSigner &signer,
                                          const QByteArray &comment, QString *why) const;

    Options options;
    QString error;
    std::vector<MinisignKey> trusted;
    std::vector<MinisignKey> revoked;
    qint64 signedTimestamp = 0;
    QByteArray signedVersion;
    qint64 signedExpiry = 0;
    bool indexRefreshed = false;
};
