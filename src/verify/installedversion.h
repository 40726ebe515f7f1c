#pragma once

#include "verify/releaseversion.h"

#include <QString>

#include <optional>

// The version of the newest versioned release installed, recorded in the installation folder
// (".package-version") beside the package's timestamp, where it survives every update and
// refuses a release of a lower version. A new one is written into the staged package and goes
// in with its files; a release without a version leaves the record as it is.
namespace InstalledVersion {

QString filePath(const QString &installFolder);

struct Recorded
{
    bool readable = true;                 // false: the file is there but holds no version
    std::optional<ReleaseVersion> value;  // nothing when none is recorded
    QString problem;                      // why it is unreadable
};
// What the installation folder records. Unreadable: no release may then pass for newer.
Recorded recorded(const QString &installFolder);

// Replaces the file as a whole; false when it cannot be written.
bool write(const QString &installFolder, const QByteArray &version);

} // namespace InstalledVersion
