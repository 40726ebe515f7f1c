/*
 * Walks folder trees and checks relative paths so that links are never entered and Windows and
 * other platforms agree on what counts as a folder. Both collectors take one level at a time from
 * entriesOf() and recurse only where isRealFolder() agrees, so a link to a folder ends up among
 * the files. One returns absolute file paths, the other paths relative to the root. The functions
 * share no mutable state.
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

#include <qt_windows.h>
#endif

namespace InstallFolders {

namespace {

// Leaves out QDir::Hidden and QDir::System, so collectFiles() passes over hidden entries that
// collectTree() reports.
const QDir::Filters ListedEntries = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;

QString childOf(const QString &relative, const QString &name)
{
    return relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
}

// A folder is added before its contents: "a" precedes "a/b", so the list can be created front to
// back and removed back to front.
void collectTreeBelow(const QString &root, const QString &relative, QStringList *folders, QStringList *files)
{
    const QFileInfoList entries = entriesOf(
            relative.isEmpty() ? root : root + QLatin1Char('/') + relative,
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = childOf(relative, entry.fileName());
        if (isRealFolder(entry)) {
            *folders += path;
            collectTreeBelow(root, path, folders, files);
        } else {
            *files += path;
        }
    }
}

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
    // IgnoreCase is the only sort flag with an effect in this branch; the order is by name
    // whatever else is asked for.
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
    // isDir() follows links, so a link to a folder has to be ruled out separately.
    return entry.isDir() && !entry.isSymLink();
#endif
}

QStringList collectFiles(const QString &folder)
{
    QStringList files;
    const QFileInfoList entries = entriesOf(folder, ListedEntries);
    for (const QFileInfo &entry : entries) {
        if (isRealFolder(entry))
            files += collectFiles(entry.absoluteFilePath());
        else
            files += entry.absoluteFilePath();
    }
    return files;
}

void collectTree(const QString &root, QStringList *folders, QStringList *files)
{
    collectTreeBelow(root, QString(), folders, files);
}

bool isCleanRelativePath(const QString &path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path) || path.contains(QChar(0)))
        return false;
#ifdef Q_OS_WIN
    // On Windows a backslash separates components and a colon can name a drive, as in "C:x";
    // elsewhere both are ordinary characters.
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
#endif
    // The split keeps empty parts, so "a//b" and "a/" are refused along with "a/../b".
    const QStringList components = path.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

void setHidden(const QString &path, bool hidden)
{
#ifdef Q_OS_WIN
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // The call replaces the whole attribute set, hence the others are read first and passed back.
    SetFileAttributesW(native.c_str(), hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN)
                                              : (attributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN)));
#else
    Q_UNUSED(path)
    Q_UNUSED(hidden)
#endif
}

} // namespace InstallFolders
