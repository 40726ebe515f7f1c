#include "installfolders.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace InstallFolders {

namespace {

const QDir::Filters ListedEntries = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;

// A link to a folder is an entry of its own, never a way into the folder it points at:
// following it would move or delete files that lie outside the installation.
bool isRealFolder(const QFileInfo &entry)
{
    return entry.isDir() && !entry.isSymLink();
}

bool moveFile(const QString &path, const QString &destination)
{
    const QFileInfo destinationInfo(destination);
    if (destinationInfo.exists())
        QFile::remove(destination);
    else
        QDir().mkpath(destinationInfo.absolutePath());
    return QFile::rename(path, destination);
}

} // namespace

bool moveDirectory(const QString &source, const QString &target)
{
    const QDir sourceFolder(source);
    QSet<QString> notMoved;
    for (const QString &path : collectFiles(source)) {
        const QString destination = target + QLatin1Char('/') + sourceFolder.relativeFilePath(path);
        const bool moved = moveFile(path, destination);
        qDebug() << moved;
        if (!moved)
            notMoved.insert(path);
    }
    return removeDirectory(source, notMoved);
}

QStringList collectFiles(const QString &folder)
{
    QStringList files;
    const QFileInfoList entries = QDir(folder).entryInfoList(ListedEntries);
    for (const QFileInfo &entry : entries) {
        if (isRealFolder(entry))
            files += collectFiles(entry.absoluteFilePath());
        else
            files += entry.absoluteFilePath();
    }
    return files;
}

bool removeDirectory(const QString &folder, const QSet<QString> &keep)
{
    if (folder.isEmpty())
        return false;
    QDir dir(folder);
    if (!dir.exists())
        return true;

    dir.setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QFileInfoList entries = dir.entryInfoList();
    for (const QFileInfo &entry : entries) {
        if (isRealFolder(entry))
            removeDirectory(entry.absoluteFilePath(), keep);
        else if (!keep.contains(entry.absoluteFilePath()))
            dir.remove(entry.fileName());
    }
    return dir.rmdir(dir.absolutePath());
}

} // namespace InstallFolders
