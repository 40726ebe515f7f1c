#pragma once

#include <QDir>
#include <QFileInfoList>
#include <QString>
#include <QStringList>

// Listing the folders of an installation the way its swap walks them.
// Plain file work on the calling thread; nothing here needs a window.
namespace InstallFolders {

// The entries of folder, sorted by name (ignoring case unless sort says otherwise). Where
// QDir would, on Windows, list the root of the drive for a real folder whose name ends in
// ".lnk" (taking it for a shell link), this lists the folder itself.
QFileInfoList entriesOf(const QString &folder, QDir::Filters filters,
                        QDir::SortFlags sort = QDir::Name | QDir::IgnoreCase);

// Whether entry is a folder and not a link to one: a link is an entry of its own, never a way
// into the folder it points at. On Windows the framework takes every name ending in ".lnk"
// for a shell link, a real folder of that name too; this asks the file system.
bool isRealFolder(const QFileInfo &entry);

// The absolute paths of all files below folder, depth-first, each folder in the
// framework's default order (by name, ignoring case). Hidden entries are not listed.
QStringList collectFiles(const QString &folder);

// Everything below root, hidden entries included, relative to it: its real folders (parents
// first) and everything else (files, links), each folder's entries by name.
void collectTree(const QString &root, QStringList *folders, QStringList *files);

// A path inside the installation (or the aside folder) as the installation writes it:
// relative, each component a name. Anything else read back from a file would lead outside.
bool isCleanRelativePath(const QString &path);

// Hides a file of the installation's own (a dot-file is hidden on Unix; Windows hides it by
// its attribute), so that the moving aside leaves it where it is; or shows it again.
void setHidden(const QString &path, bool hidden);

} // namespace InstallFolders
