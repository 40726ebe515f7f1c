#pragma once

#include <QString>

// The path of the desktop shortcut called name: "<desktopFolder>/<name>.lnk".
QString shortcutPath(const QString &name, const QString &desktopFolder);

// Writes a desktop shortcut called name that starts target: a shell link on Windows,
// a symbolic link named "<name>.lnk" elsewhere. An existing shortcut of that name, broken
// or not, and a plain file there are replaced; a folder standing at that path is left alone
// and the shortcut is then not written. Failures are silent.
void createShortcut(const QString &target, const QString &name, const QString &desktopFolder);
