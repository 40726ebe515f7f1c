#pragma once

#include <QDir>
#include <QFileInfoList>
#include <QSet>
#include <QString>
#include <QStringList>

// Moving a previous installation out of the way before a new one is unpacked.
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

// Moves every file below source to the same relative path below target, writing one
// debug line ("true" or "false") per file, then removes what is left of source.
// A file whose move fails stays where it was, and so do the folders holding it.
// Returns whether source is gone.
bool moveDirectory(const QString &source, const QString &target);

// The absolute paths of all files below folder, depth-first, each folder in the
// framework's default order (by name, ignoring case). Hidden entries are not listed.
QStringList collectFiles(const QString &folder);

// Deletes folder with everything in it that is not hidden, except the files named in
// keep (absolute paths as collectFiles() writes them). Returns whether folder is gone;
// true when it did not exist, false for an empty path.
bool removeDirectory(const QString &folder, const QSet<QString> &keep = {});

} // namespace InstallFolders
