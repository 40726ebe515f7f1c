/*
 * Finds out whether a folder holds a package and reads its version from the trusted comment of the
 * package's signature file, without verifying the signature. An absent package or signature is a
 * normal result; a signature file that is there but cannot be read or parsed is an error.
 */
#include "publishedrelease.h"

#include "publisher.h"
#include "smallfile.h"

#include "verify/minisignsignature.h"
#include "verify/trustedcomment.h"

#include <QFileInfo>

std::optional<PublishedRelease> PublishedRelease::read(const QString &folder, QString *error)
{
    PublishedRelease release;
    const QString package = folder + QLatin1Char('/') + QLatin1String(Publisher::PackageName);
    release.present = QFileInfo::exists(package);
    const QString signaturePath = package + QLatin1String(Publisher::SignatureSuffix);
    // An unsigned package has nowhere to state a version: present is true and version stays empty.
    if (!release.present || !QFileInfo::exists(signaturePath))
        return release;
    release.signedRelease = true;
    QString why;
    const std::optional<QByteArray> file = SmallFile::read(signaturePath, MinisignSignature::MaximumFileSize, &why);
    // Either step may set why, the reading or the parsing, and the message below serves both.
    const std::optional<MinisignSignature> signature = file ? MinisignSignature::parse(*file, &why) : std::nullopt;
    if (!signature) {
        *error = QStringLiteral("cannot tell the version of %1: %2").arg(package, why);
        return std::nullopt;
    }
    const TrustedComment comment = TrustedComment::parse(signature->trustedComment());
    if (!comment.error().isEmpty()) {
        *error = QStringLiteral("cannot tell the version of %1: %2").arg(package, comment.error());
        return std::nullopt;
    }
    release.version = comment.version();
    return release;
}

QString PublishedRelease::description() const
{
    return version ? QStringLiteral("release %1").arg(QString::fromLatin1(version->text()))
                   : QStringLiteral("a release without a version");
}
