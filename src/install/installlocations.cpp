/*
 * Turns the two given folders into cleaned '/' paths and derives the others by appending fixed
 * names, without touching the disk.
 */
#include "installlocations.h"

#include <QDir>

namespace {

QString cleaned(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

} // namespace

InstallLocations InstallLocations::of(const QString &installFolder, const QString &tempFolder)
{
    InstallLocations locations;
    locations.installFolder = cleaned(installFolder);
    locations.asideFolder = cleaned(tempFolder + QStringLiteral("/Tolva"));
    // Cleaning dropped a trailing slash, so "/opt/app/" gives the sibling "/opt/app.update";
    // uncleaned it would give "/opt/app/.update", inside the installation.
    locations.workFolder = locations.installFolder + QStringLiteral(".update");
    return locations;
}

QString InstallLocations::stagingFolder() const
{
    return workFolder + QStringLiteral("/new");
}

QString InstallLocations::displacedFolder() const
{
    return workFolder + QStringLiteral("/displaced");
}

QString InstallLocations::journalPath() const
{
    return workFolder + QStringLiteral("/journal");
}
