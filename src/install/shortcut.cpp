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
    // isFile() answers for what the shortcut points at, so only a working shortcut to a
    // file is taken away; a folder of that name is never touched.
    if (QFileInfo(linkPath).isFile())
        QFile::remove(linkPath);
    QFile::link(target, linkPath);
}
