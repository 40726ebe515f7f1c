#pragma once

#include <QList>
#include <QString>

// The programs a package installs and the desktop shortcuts that start them. The package
// check insists on exactly these files, so a package accepted is one the shortcuts work with.
namespace InstalledPrograms {

struct Program
{
    QString shortcutName; // the caption under the desktop icon
    QString fileName;     // below the installation folder
};

// In the order their shortcuts are written to the desktop.
const QList<Program> &all();

} // namespace InstalledPrograms
