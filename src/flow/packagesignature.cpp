#include "packagesignature.h"

#include "verify/installedtimestamp.h"
#include "verify/installedversion.h"
#include "verify/keylist.h"
#include "verify/keylistverifier.h"
#include "verify/keylistversion.h"
#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QFile>
#include <QFileInfo>

namespace PackageSignature {

namespace {

using Status = VerificationResult::Status;

// Reads at most one byte more than allowed, so that a parser sees an over-long file for what it
// is, and deletes the file.
std::optional<QByteArray> takeFile(const QString &path, qint64 maximumSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray contents = file.read(maximumSize + 1);
    file.close();
    file.remove();
    return contents;
}

// Where the installation is there, a newer key list's version is recorded at once: the root
// key vouches for it, whatever becomes of the package, and an old list can no longer be served
// to this installation. Where there is none yet (a new player), nothing is there to protect,
// and making the installation folder for it would leave a refused package something behind:
// the version goes in with the package's files instead (see ProvenRecords).
bool installationExists(const QString &installFolder)
{
    const QFileInfo folder(installFolder);
    return folder.exists() || folder.isSymLink();
}

// The fetched key list, once a root key has proven it and it is no older than the newest this
// installation has accepted. A newer one is recorded (see installationExists()), or its version
// left in *toInstall.
std::optional<KeyList> provenKeyList(const UpdateSettings &settings, const std::optional<KeyListFiles> &files,
                                     VerificationResult *refusal, std::optional<qint64> *toInstall)
{
    const std::optional<QByteArray> list = files ? takeFile(files->keyListPath, KeyList::MaximumFileSize)
                                                 : std::nullopt;
    const std::optional<QByteArray> signature = files ? takeFile(files->signaturePath, maximumSize())
                                                      : std::nullopt;
    if (!list || !signature) {
        *refusal = VerificationResult::failure(Status::KeyListMissing, QStringLiteral("the key list was not fetched"));
        return std::nullopt;
    }

    const KeyListVersion state(settings.installFolder);
    const KeyListVersion::Reading seen = state.read();
    if (!seen.readable) {
        *refusal = VerificationResult::failure(Status::KeyListRolledBack,
                                               QStringLiteral("the version of the last key list cannot be read from ")
                                                       + state.filePath());
        return std::nullopt;
    }
    QList<QByteArray> rootKeys;
    for (const QString &key : settings.rootKeys)
        rootKeys += key.toLatin1();
    KeyListVerifier::Result proven = KeyListVerifier(rootKeys).verify(*list, *signature, seen.value,
                                                                      settings.minimumKeysVersion);
    if (!proven.verification.isOk()) {
        *refusal = proven.verification;
        return std::nullopt;
    }

    const KeyList &keys = *proven.keyList;
    if (!seen.value && !installationExists(settings.installFolder)) {
        *toInstall = keys.version();
    } else if (!seen.value || keys.version() > *seen.value) {
        if (!state.write(keys.version())) {
            *refusal = VerificationResult::failure(Status::KeyListRolledBack,
                                                   QStringLiteral("the version of the key list cannot be recorded in ")
                                                           + state.filePath());
            return std::nullopt;
        }
        // Said once, by the list that says it: a later package records its own time again.
        const std::optional<qint64> installed = InstalledTimestamp::read(settings.installFolder);
        if (keys.timestampFloor() && installed && *installed > *keys.timestampFloor())
            InstalledTimestamp::write(settings.installFolder, *keys.timestampFloor());
    }
    return std::move(proven.keyList);
}

} // namespace

QString signatureUrl(const UpdateSettings &settings)
{
    return settings.packageUrl + QStringLiteral(".minisig");
}

qint64 maximumSize()
{
    return MinisignSignature::MaximumFileSize;
}

std::optional<VerificationResult> refusalFor(const DownloadError &error)
{
    if (error.failure == DownloadFailure::HttpStatus && (error.httpStatus == 404 || error.httpStatus == 410))
        return VerificationResult::failure(VerificationResult::Status::Missing,
                                           QStringLiteral("the server answered %1 (%2)")
                                                   .arg(error.httpStatus)
                                                   .arg(error.detail));
    if (error.failure == DownloadFailure::TooLarge)
        return VerificationResult::failure(VerificationResult::Status::Malformed,
                                           QStringLiteral("signature file of more than %1 bytes")
                                                   .arg(maximumSize()));
    return std::nullopt;
}

VerificationResult verify(const UpdateSettings &settings, const QString &signaturePath,
                          const QString &packagePath, const PackageHasher &hashedWhileWritten,
                          const std::optional<KeyListFiles> &keyList)
{
    const std::optional<QByteArray> signature = takeFile(signaturePath, maximumSize());
    if (!signature)
        return VerificationResult::failure(VerificationResult::Status::Missing,
                                           QStringLiteral("cannot read ") + signaturePath);

    // A record that cannot be read could hold any time: nothing may pass for newer than it.
    InstalledTimestamp::Recorded installed = InstalledTimestamp::recorded(settings.installFolder);
    if (!installed.readable)
        return VerificationResult::failure(VerificationResult::Status::TimestampUnreadable, installed.problem);

    std::optional<PackageVerifier> verifier;
    std::optional<qint64> keyListVersion;
    if (settings.rootKeys.isEmpty()) {
        verifier.emplace(settings.publicKey.toLatin1());
    } else {
        VerificationResult refusal;
        std::optional<KeyList> keys = provenKeyList(settings, keyList, &refusal, &keyListVersion);
        if (!keys)
            return refusal;
        verifier.emplace(keys->releaseKeys(), keys->revokedKeys());
        // A newer key list may have lowered the recorded time that a stolen key raised.
        installed = InstalledTimestamp::recorded(settings.installFolder);
        if (!installed.readable)
            return VerificationResult::failure(VerificationResult::Status::TimestampUnreadable, installed.problem);
    }
    const InstalledVersion::Recorded installedVersion = InstalledVersion::recorded(settings.installFolder);
    if (!installedVersion.readable)
        return VerificationResult::failure(VerificationResult::Status::VersionUnreadable, installedVersion.problem);
    SignaturePolicy policy;
    policy.product = settings.product.toUtf8();
    policy.channel = settings.channel.toUtf8();
    policy.requireExpiry = settings.requireExpiry;
    policy.requireVersion = settings.requireVersion;
    verifier->setPolicy(policy);
    VerificationResult result = verifier->verify(*signature, packagePath, &hashedWhileWritten, installed.value,
                                                 settings.minimumTimestamp, installedVersion.value);
    if (result.isOk())
        result.keyListVersion = keyListVersion;
    return result;
}

DownloadError errorFor(const VerificationResult &refusal)
{
    DownloadError error;
    switch (refusal.status) {
    case Status::Missing:
    case Status::KeyListMissing:
        error.failure = DownloadFailure::SignatureMissing;
        break;
    case Status::Expired:
        error.failure = DownloadFailure::SignatureExpired;
        break;
    case Status::WrongProduct:
    case Status::WrongChannel:
        error.failure = DownloadFailure::WrongProduct;
        break;
    case Status::TimestampUnreadable:
        error.failure = DownloadFailure::TimestampUnreadable;
        break;
    case Status::OlderThanInstalled:
    case Status::OlderVersion:
        error.failure = DownloadFailure::OlderThanInstalled;
        break;
    case Status::BeforeBuildFloor:
        error.failure = DownloadFailure::OlderThanUpdater;
        break;
    case Status::VersionUnreadable:
        error.failure = DownloadFailure::VersionUnreadable;
        break;
    case Status::NoVersion:
        error.failure = DownloadFailure::VersionMissing;
        break;
    default:
        error.failure = DownloadFailure::SignatureInvalid;
        break;
    }
    error.detail = refusal.debugLine();
    return error;
}

} // namespace PackageSignature
