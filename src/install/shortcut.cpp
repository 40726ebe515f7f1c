#include "shortcut.h"

#include <QFile>
#include <QFileInfo>

QString shortcutPath(const QString &name, const QString &desktopFolder)
{
    return desktopFolder + QLatin1Char('/') + name + QLatin1String(".lnk");
}

void createShortcut(const QString &target, const QString &name, const QString &desktopFolder)
{
    const QString linkPath = shortcutPath(name, desktopFolder);
    // A shortcut is replaced whether or not its target still exists: a broken one would
    // otherwise keep pointing at an old place. isFile() answers for a working shortcut's
    // target, isSymLink() for the link itself; a real folder of that name is never touched.
    const QFileInfo existing(linkPath);
    if (existing.isSymLink() || existing.isFile())
        QFile::remove(linkPath);
    QFile::link(target, linkPath);
}
