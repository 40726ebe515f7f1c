/*
 * Lists folders in name order and walks trees without entering links. collectFiles() reads one
 * level at a time through entriesOf(), then asks isRealFolder() whether to descend into an entry
 * or to record its path. Both helpers have a Windows branch of their own for names ending in
 * ".lnk".
 */
#include "installfolders.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "install/installfilesystem.h"

#include <QDirIterator>

#include <algorithm>
#endif

namespace InstallFolders {

namespace {

const QDir::Filters ListedEntries = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;

} // namespace

QFileInfoList entriesOf(const QString &folder, QDir::Filters filters, QDir::SortFlags sort)
{
#ifdef Q_OS_WIN
    // A path that ends in a separator is listed as the folder it names.
    QFileInfoList entries;
    QDirIterator it(folder + QLatin1Char('/'), filters);
    while (it.hasNext()) {
        it.next();
        entries += it.fileInfo();
    }
    // QDirIterator promises no order, so the entries are sorted here. Of sort only IgnoreCase
    // counts on this branch.
    const Qt::CaseSensitivity caseSensitivity =
            sort.testFlag(QDir::IgnoreCase) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    std::sort(entries.begin(), entries.end(), [caseSensitivity](const QFileInfo &a, const QFileInfo &b) {
        return a.fileName().compare(b.fileName(), caseSensitivity) < 0;
    });
    return entries;
#else
    return QDir(folder).entryInfoList(filters, sort);
#endif
}

bool isRealFolder(const QFileInfo &entry)
{
#ifdef Q_OS_WIN
    return InstallFileSystem().entryType(entry.absoluteFilePath()) == InstallFileSystem::EntryType::Folder;
#else
    return entry.isDir() && !entry.isSymLink();
#endif
}

QStringList collectFiles(const QString &folder)
{
    QStringList files;
    const QFileInfoList entries = entriesOf(folder, ListedEntries);
    for (const QFileInfo &entry : entries) {
        // A link to a folder fails this test and is recorded like a file, so links cannot lead the
        // recursion out of the tree or round in a loop.
        if (isRealFolder(entry))
            files += collectFiles(entry.absoluteFilePath());
        else
            files += entry.absoluteFilePath();
    }
    return files;
}

} // namespace InstallFolders
