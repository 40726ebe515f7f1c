#pragma once

#include <QString>

// The steps around the installation of a downloaded package (PackageInstaller does the
// installation itself). Plain file work on the calling thread.
namespace InstallSequence {

// The folders those steps touch, as the caller knows them.
struct Places
{
    QString tempFolder;    // where the download leaves the package (QDir::tempPath form)
    QString installFolder; // the installation the shortcuts point into
    QString desktopFolder; // where the shortcuts go
    QString programFolder; // the folder of the running program
};

// <temp>/Tolva.zip, where the download leaves a complete package.
QString packagePath(const QString &tempFolder);

// What follows an installation, or a package refused or failed to unpack: the stale server
// package goes, the desktop shortcuts are written and, unless a server program stands
// beside this one, the extraction result is written to the debug output.
void finishInstallation(const Places &places, int unpackResult);

} // namespace InstallSequence
