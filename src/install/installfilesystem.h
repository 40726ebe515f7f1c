#pragma once

#include "install/packagearchive.h"
#include "install/parallelunpack.h"

#include <QString>

#include <functional>

class QByteArray;
class QFile;

// The few file operations an installation performs, in one place, so that a test can make
// any one of them fail. Every operation acts on the entry its path names: none follows a link
// in the last component, and none writes anything through one.
class InstallFileSystem
{
public:
    enum class EntryType { Missing, File, Folder, Link, Other };

    // Told the bytes of file data unpacked so far; returns false to stop the unpacking.
    using UnpackProgress = std::function<bool(qint64 bytesWritten)>;

    virtual ~InstallFileSystem();

    // What the path itself names, links not followed.
    virtual EntryType entryType(const QString &path) const;
    // Bytes a new file may take on the file system that holds path (an existing entry).
    virtual qint64 availableBytes(const QString &path) const;

    // Creates one folder; fails when anything exists at path.
    virtual bool makeFolder(const QString &path);
    // Removes a folder if it is empty.
    virtual bool removeFolder(const QString &path);
    // Removes a file or a link, never a folder.
    virtual bool removeEntry(const QString &path);
    // Removes a tree; links inside it are removed, never followed.
    virtual bool removeTree(const QString &path);

    // Renames within one file system; nothing may stand at to.
    virtual bool rename(const QString &from, const QString &to);
    // Like rename(), but also to another file system (copied, then removed): the previous
    // installation's files go to the temporary folder this way.
    virtual bool moveAcross(const QString &from, const QString &to);
    // Copies a file, or a link as a link, to any file system, with its modification time;
    // nothing may stand at to. The player's own files are copied aside this way.
    virtual bool copy(const QString &from, const QString &to);

    // Writes a whole file so that it survives a crash or a power cut: a copy beside it is
    // written and synced, then renamed over path. Either the old or the new file is there.
    virtual bool writeDurably(const QString &path, const QByteArray &contents);
    // Appends to an open file; durably also syncs it to the disk.
    virtual bool append(QFile &file, const QByteArray &bytes, bool durably);
    // Writes what an open file holds to the disk; false when the disk reports an error.
    // writeDurably() and a durable append() sync through here.
    virtual bool sync(QFile &file);

    // Writes the data of every file below folder to the disk (on Linux, of every file on
    // its file system, at once); false when the disk reports an error.
    virtual bool flushToDisk(const QString &folder);

    // Unpacks a package into folder with the extraction layer, by threads threads (see
    // ParallelUnpack); returns its result code and what failed.
    virtual ParallelUnpack::Result unpack(const PackageArchive &package, const QString &folder, int threads,
                                          const UnpackProgress &progress);

    // Whether the operation that has just failed on the file at path was refused because
    // another program holds it (Windows: a sharing or lock violation, access denied;
    // elsewhere: a permission error), path being a plain file. Asked at once, on the thread
    // that failed, before anything else touches the file system.
    virtual bool wasHeld(const QString &path) const;
};
