#pragma once

#include "app/updatesettings.h"

#include <QString>

// The steps that turn a downloaded package into an installation. Plain file work on the
// calling thread; the caller decides what the user sees between the steps.
namespace InstallSequence {

// <temp>/Tolva.zip, where the download leaves a complete package.
QString packagePath(const UpdateSettings &settings);

// Moves the previous installation aside into <temp>/Tolva and unpacks the package into
// the installation folder. Returns the extraction result: 0, or a negative code.
int unpackPackage(const UpdateSettings &settings);

// What follows the unpacking whatever its result: the stale server package goes, the
// desktop shortcuts are written and, unless a server program stands beside this one, the
// result is written to the debug output.
void finishInstallation(const UpdateSettings &settings, int unpackResult);

} // namespace InstallSequence
