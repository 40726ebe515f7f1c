#include "signaturerefresher.h"

#include "publisher.h"
#include "releasekeys.h"
#include "releasestatement.h"
#include "secretkeyfile.h"
#include "smallfile.h"
#include "stagingfolder.h"

#include "chunking/chunkindex.h"
#include "verify/keylist.h"
#include "verify/minisignsignature.h"
#include "verify/minisignsigner.h"
#include "verify/packagehasher.h"
#include "verify/packageverifier.h"
#include "verify/trustedcomment.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

namespace {

bool containsKey(const std::vector<MinisignKey> &keys, const MinisignKey::KeyId &id)
{
    return std::any_of(keys.cbegin(), keys.cend(), [&id](const MinisignKey &key) { return key.keyId() == id; });
}

QString signatureName(const char *name)
{
    return QLatin1String(name) + QLatin1String(Publisher::SignatureSuffix);
}

} // namespace

SignatureRefresher::SignatureRefresher(Options options)
    : options(std::move(options))
{
    if (!this->options.clock)
        this->options.clock = &QDateTime::currentSecsSinceEpoch;
}

SignatureRefresher::Status SignatureRefresher::fail(Status status, const QString &reason)
{
    error = reason;
    return status;
}

SignatureRefresher::Status SignatureRefresher::checkOptions()
{
    if (options.outFolder.isEmpty())
        return fail(Status::UsageError, QStringLiteral("OUT_FOLDER is needed"));
    if (options.secretKeyFile.isEmpty())
        return fail(Status::UsageError, QStringLiteral("refresh needs --secret-key"));
    if (!options.expiresIn)
        return fail(Status::UsageError, QStringLiteral("refresh needs --expires-in: the new signature's lifetime"));
    const QString problem = ReleaseStatement::requestProblem(options.expiresIn, options.product, options.channel);
    if (!problem.isEmpty())
        return fail(Status::UsageError, problem);
    return Status::Published;
}

// The keys whose signatures may be renewed: this key, and the release keys of the key list
// beside the release. With a key list this key must be one of its release keys, or every
// updater would refuse what it signs.
bool SignatureRefresher::readTrustedKeys(const MinisignSecretKey &key)
{
    const std::optional<MinisignKey> own = MinisignKey::parse(key.publicKeyLine());
    if (!own) {
        error = QStringLiteral("the secret key holds no usable public key");
        return false;
    }
    trusted = { *own };
    const std::optional<KeyList> list = ReleaseKeys::read(options.outFolder, &error);
    if (!list)
        return error.isEmpty();
    error = ReleaseKeys::signerProblem(*list, own->keyId(), options.outFolder);
    if (!error.isEmpty())
        return false;
    for (const MinisignKey &release : list->releaseKeys()) {
        if (!containsKey(trusted, release.keyId()))
            trusted.push_back(release);
    }
    revoked = list->revokedKeys();
    return true;
}

// What the signature beside path states, once it proves the file: made by a trusted key over
// exactly these bytes, its trusted comment the signed one and readable, with a timestamp. It
// is judged as on the day it was signed: an expiry passed since is what a refresh is for.
std::optional<TrustedComment> SignatureRefresher::provenStatement(const QString &path, const PackageHasher &hash,
                                                                  QString *why) const
{
    const QString signaturePath = path + QLatin1String(Publisher::SignatureSuffix);
    const std::optional<QByteArray> file = SmallFile::read(signaturePath, MinisignSignature::MaximumFileSize, why);
    if (!file)
        return std::nullopt;
    const std::optional<MinisignSignature> signature = MinisignSignature::parse(*file, why);
    if (!signature)
        return std::nullopt;
    const TrustedComment comment = TrustedComment::parse(signature->trustedComment());
    if (!comment.timestamp()) {
        *why = QStringLiteral("its trusted comment has no timestamp");
        return std::nullopt;
    }

    PackageVerifier verifier(trusted, revoked);
    SignaturePolicy policy;
    policy.now = comment.timestamp();
    verifier.setPolicy(policy);
    const VerificationResult result = verifier.verify(*file, path, &hash, std::nullopt);
    if (!result.isOk()) {
        *why = result.debugLine().section(QStringLiteral(": "), 1);
        return std::nullopt;
    }
    return comment;
}

SignatureRefresher::Status SignatureRefresher::run()
{
    if (const Status status = checkOptions(); status != Status::Published)
        return status;
    const QString packagePath = options.outFolder + '/' + Publisher::PackageName;
    const QString indexPath = options.outFolder + '/' + Publisher::IndexName;
    if (!QFileInfo(packagePath).isFile())
        return fail(Status::ReleaseError, QStringLiteral("there is no %1 to refresh").arg(packagePath));
    if (!QFileInfo::exists(packagePath + Publisher::SignatureSuffix))
        return fail(Status::ReleaseError, QStringLiteral("%1 is not signed: publish it with --secret-key first").arg(packagePath));

    QString why;
    std::optional<MinisignSecretKey> key;
    if (const Status status = SecretKeyFile::read(options.secretKeyFile, options.password, &key, &why);
        status != Status::Published)
        return fail(status, why);
    if (!readTrustedKeys(*key))
        return Status::ReleaseError;

    PackageHasher packageHash;
    if (!packageHash.addFile(packagePath))
        return fail(Status::ReleaseError, QStringLiteral("cannot read %1").arg(packagePath));
    const std::optional<TrustedComment> before = provenStatement(packagePath, packageHash, &why);
    if (!before)
        return fail(Status::ReleaseError, QStringLiteral("the signature of %1 does not prove it: %2").arg(packagePath, why));

    ReleaseStatement statement;
    statement.timestamp = *before->timestamp();
    statement.version = before->version();
    statement.expires = options.clock() + *options.expiresIn;
    statement.product = options.product.value_or(before->product().value_or(QByteArray()));
    statement.channel = options.channel.value_or(before->channel().value_or(QByteArray()));
    for (const QByteArray &name : { statement.product, statement.channel }) {
        if (!name.isEmpty() && !ReleaseStatement::nameProblem(name).isEmpty())
            return fail(Status::ReleaseError, QStringLiteral("the signature of %1 names '%2', which cannot be signed again: give --product and --channel")
                                                      .arg(packagePath, QString::fromUtf8(name.left(80))));
    }

    const MinisignSigner signer(*key);
    const QByteArray comment = statement.trustedComment();
    std::optional<QByteArray> indexSignature;
    if (QFileInfo::exists(indexPath + Publisher::SignatureSuffix)) {
        indexSignature = signedIndex(indexPath, packagePath, packageHash, signer, comment, &why);
        if (!indexSignature)
            return fail(Status::ReleaseError, why);
    }

    // The index's signature first, as a publication renames them.
    const std::optional<StagingFolder> staging = StagingFolder::create(options.outFolder, &why);
    if (!staging)
        return fail(Status::OutputError, why);
    QStringList names;
    if (indexSignature) {
        if (!staging->write(signatureName(Publisher::IndexName), *indexSignature, &why))
            return fail(Status::OutputError, why);
        names += signatureName(Publisher::IndexName);
    }
    if (!staging->write(signatureName(Publisher::PackageName), signer.signHash(packageHash.result(), comment), &why))
        return fail(Status::OutputError, why);
    names += signatureName(Publisher::PackageName);
    if (!staging->moveIntoPlace(names, &why))
        return fail(Status::OutputError, why);
    indexRefreshed = indexSignature.has_value();
    signedTimestamp = statement.timestamp;
    signedVersion = statement.version ? statement.version->text() : QByteArray();
    signedExpiry = *statement.expires;
    return Status::Published;
}

// The new signature of the chunk index, once the old one proves it and it names this package.
std::optional<QByteArray> SignatureRefresher::signedIndex(const QString &indexPath, const QString &packagePath,
                                                          const PackageHasher &packageHash, const MinisignSigner &signer,
                                                          const QByteArray &comment, QString *why) const
{
    const std::optional<ChunkIndex> index = ChunkIndex::readFile(indexPath, why);
    if (!index) {
        *why = QStringLiteral("%1: %2").arg(indexPath, *why);
        return std::nullopt;
    }
    const QByteArray hash = packageHash.result();
    const QByteArray named(reinterpret_cast<const char *>(index->packageHash.data()), int(index->packageHash.size()));
    if (index->packageSize != packageHash.bytesHashed() || named != hash) {
        *why = QStringLiteral("%1 is not the index of %2").arg(indexPath, packagePath);
        return std::nullopt;
    }
    PackageHasher indexHash;
    if (!indexHash.addFile(indexPath)) {
        *why = QStringLiteral("cannot read %1").arg(indexPath);
        return std::nullopt;
    }
    if (!provenStatement(indexPath, indexHash, why)) {
        *why = QStringLiteral("the signature of %1 does not prove it: %2").arg(indexPath, *why);
        return std::nullopt;
    }
    return signer.signHash(indexHash.result(), comment);
}
