#pragma once

#include <QString>

// The path of the desktop shortcut called name: "<desktopFolder>/<name>.lnk".
QString shortcutPath(const QString &name, const QString &desktopFolder);

// Writes a desktop shortcut called name that starts target: a shell link on Windows,
// a symbolic link named "<name>.lnk" elsewhere. An existing shortcut to an existing file
// is replaced; anything else standing at that path (a folder, a broken shortcut) is left
// alone and the shortcut is then not written, except that on Windows a shell link is
// written over a broken one. Failures are silent.
void createShortcut(const QString &target, const QString &name, const QString &desktopFolder);
