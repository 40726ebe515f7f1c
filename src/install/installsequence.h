#pragma once

#include "settings/updatesettings.h"

#include <QString>

// The steps around the installation of a downloaded package (PackageInstaller does the
// installation itself). Plain file work on the calling thread.
namespace InstallSequence {

// <temp>/Tolva.zip, where the download leaves a complete package.
QString packagePath(const UpdateSettings &settings);

// What follows an installation, or a package refused or failed to unpack: the stale server
// package goes, the desktop shortcuts are written and, unless a server program stands
// beside this one, the extraction result is written to the debug output.
void finishInstallation(const UpdateSettings &settings, int unpackResult);

} // namespace InstallSequence
