#pragma once

#include <QString>

// Where an installation goes and where its work is kept, all with '/' separators.
struct InstallLocations
{
    QString installFolder; // the installation
    QString asideFolder;   // receives the previous installation: "<temp>/Tolva"
    // Beside the installation, so on its file system and the swap is renames only:
    // the staged package, files displaced by it, and the journal of the swap.
    QString workFolder;

    static InstallLocations of(const QString &installFolder, const QString &tempFolder);

    QString stagingFolder() const;
    QString displacedFolder() const;
    QString journalPath() const;
};
