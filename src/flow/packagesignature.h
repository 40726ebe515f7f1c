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

// Where the key list and its signature were fetched to, in a build with root keys.
struct KeyListFiles
{
    QString keyListPath;
    QString signaturePath;
};

// Reads the fetched signature file (and deletes it) and checks the package body at packagePath
// with it, taking the hash the download made while writing, the installed package's timestamp
// and the build's product, channel and expiry rule into account. With root keys the key list
// (read and deleted too) must be proven first and names the keys; a newer one than this
// installation has seen is recorded, and lowers the recorded timestamp where it says so. Where
// there is no installation yet, a proven package's result carries the list's version instead,
// for the installation to record with the package's files.
VerificationResult verify(const UpdateSettings &settings, const QString &signaturePath,
                          const QString &packagePath, const PackageHasher &hashedWhileWritten,
                          const std::optional<KeyListFiles> &keyList = std::nullopt);

// The failure a refusal shows in the window.
DownloadError errorFor(const VerificationResult &refusal);

} // namespace PackageSignature
