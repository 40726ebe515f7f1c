#include "packagesignature.h"

#include "verify/installedtimestamp.h"
#include "verify/minisignsignature.h"
#include "verify/packageverifier.h"

#include <QFile>

namespace PackageSignature {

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
                          const QString &packagePath, const PackageHasher &hashedWhileWritten)
{
    QFile file(signaturePath);
    if (!file.open(QIODevice::ReadOnly))
        return VerificationResult::failure(VerificationResult::Status::Missing,
                                           QStringLiteral("cannot read ") + signaturePath);
    // One byte more than allowed, so that the parser sees an over-long file for what it is.
    const QByteArray signature = file.read(maximumSize() + 1);
    file.close();
    file.remove();

    // A record that cannot be read could hold any time: nothing may pass for newer than it.
    const InstalledTimestamp::Recorded installed = InstalledTimestamp::recorded(settings.installFolder);
    if (!installed.readable)
        return VerificationResult::failure(VerificationResult::Status::TimestampUnreadable, installed.problem);
    const PackageVerifier verifier(settings.publicKey.toLatin1());
    return verifier.verify(signature, packagePath, &hashedWhileWritten, installed.timestamp,
                           settings.minimumTimestamp);
}

DownloadError errorFor(const VerificationResult &refusal)
{
    DownloadError error;
    switch (refusal.status) {
    case VerificationResult::Status::Missing:
        error.failure = DownloadFailure::SignatureMissing;
        break;
    case VerificationResult::Status::TimestampUnreadable:
        error.failure = DownloadFailure::TimestampUnreadable;
        break;
    default:
        error.failure = DownloadFailure::SignatureInvalid;
        break;
    }
    error.detail = refusal.debugLine();
    return error;
}

} // namespace PackageSignature
