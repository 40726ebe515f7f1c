#pragma once

#include "settings/updatesettings.h"
#include "download/downloaderror.h"
#include "verify/verificationresult.h"

#include <QString>

#include <optional>

class PackageHasher;

// The check between download and installation in a build that carries a public key: the
// package's detached signature is fetched from the package URL with ".minisig" appended (the
// configured URL, wherever a redirect of the package led) and must prove the downloaded body
// before it may replace the previous package.
namespace PackageSignature {

QString signatureUrl(const UpdateSettings &settings);

// What a signature fetch may bring at most; more is not a signature file.
qint64 maximumSize();

// The refusal that a failed fetch of the signature amounts to: a signature the server does not
// have is missing, one over maximumSize() malformed. Nothing for other failures, which are the
// network's and are tried again like the package's.
std::optional<VerificationResult> refusalFor(const DownloadError &error);

// Reads the fetched signature file (and deletes it) and checks the package body at packagePath
// with it, taking the hash the download made while writing and the installed package's
// timestamp into account.
VerificationResult verify(const UpdateSettings &settings, const QString &signaturePath,
                          const QString &packagePath, const PackageHasher &hashedWhileWritten);

// The failure a refusal shows in the window.
DownloadError errorFor(const VerificationResult &refusal);

} // namespace PackageSignature
