#include "installfilesystem.h"

#include "install/installfolders.h"
#include "install/zipextract.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
bool moveFile(const QString &from, const QString &to, DWORD flags)
{
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    return MoveFileExW(reinterpret_cast<const wchar_t *>(source.utf16()),
                       reinterpret_cast<const wchar_t *>(target.utf16()), flags) != 0;
}

bool syncFile(QFile &file)
{
    return _commit(file.handle()) == 0;
}

void syncFolder(const QString &)
{
    // Renames are committed with MOVEFILE_WRITE_THROUGH; a folder cannot be synced.
}
#else
bool syncFile(QFile &file)
{
    return ::fsync(file.handle()) == 0;
}

// A rename lasts only once the folder holding it reaches the disk.
void syncFolder(const QString &folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return;
    ::fsync(descriptor);
    ::close(descriptor);
}

// Another file system: a link is made again, a file copied (QFile::copy writes a temporary
// file beside the target and renames it into place, so it never writes through a link).
bool copyThenRemove(const QString &from, const QString &to)
{
    const QFileInfo source(from);
    bool copied = false;
    if (source.isSymLink()) {
        // The link as written, relative or not: symLinkTarget() would make it absolute.
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(from).constData(), target, sizeof target);
        copied = length > 0 && size_t(length) < sizeof target
                && ::symlink(QByteArray(target, int(length)).constData(),
                             QFile::encodeName(to).constData()) == 0;
    } else if (source.isFile()) {
        copied = QFile::copy(from, to);
    }
    if (!copied)
        return false;
    if (::unlink(QFile::encodeName(from).constData()) == 0)
        return true;
    ::unlink(QFile::encodeName(to).constData());
    return false;
}
#endif

int reportUnpacked(unsigned long long bytesWritten, void *arg)
{
    const auto *progress = static_cast<const InstallFileSystem::UnpackProgress *>(arg);
    return (*progress)(qint64(bytesWritten)) ? 0 : -1;
}

} // namespace

InstallFileSystem::~InstallFileSystem() = default;

InstallFileSystem::EntryType InstallFileSystem::entryType(const QString &path) const
{
#ifdef Q_OS_WIN
    // The framework takes every name ending in ".lnk" for a shell link, whether a file, a
    // folder or nothing is there; the file system knows. A shell link is a file to it, and
    // only its own links (symbolic links, junctions) lead elsewhere.
    const QString nativePath = QDir::toNativeSeparators(path);
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t *>(nativePath.utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryType::Missing
                                                                              : EntryType::Other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryType::Link;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? EntryType::Folder : EntryType::File;
#else
    const QFileInfo info(path);
    if (info.isSymLink())
        return EntryType::Link;
    if (!info.exists())
        return EntryType::Missing;
    if (info.isDir())
        return EntryType::Folder;
    if (info.isFile())
        return EntryType::File;
    return EntryType::Other;
#endif
}

qint64 InstallFileSystem::availableBytes(const QString &path) const
{
    const QStorageInfo storage(path);
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

bool InstallFileSystem::makeFolder(const QString &path)
{
    return QDir().mkdir(path) && entryType(path) == EntryType::Folder;
}

bool InstallFileSystem::removeFolder(const QString &path)
{
    return entryType(path) == EntryType::Folder && QDir().rmdir(path);
}

bool InstallFileSystem::removeEntry(const QString &path)
{
    const EntryType type = entryType(path);
    return type != EntryType::Folder && type != EntryType::Missing && QFile::remove(path);
}

bool InstallFileSystem::removeTree(const QString &path)
{
    return removeTreeAt(path);
}

// One step for the caller, whatever the tree holds: no overridden operation is called.
bool InstallFileSystem::removeTreeAt(const QString &path) const
{
    switch (InstallFileSystem::entryType(path)) {
    case EntryType::Missing:
        return true;
    case EntryType::Folder: {
        // Links inside the tree are removed as entries; it never descends through one. Not
        // QDir::removeRecursively: on Windows it takes a folder named like a shell link for one.
        bool removed = true;
        const QFileInfoList entries = InstallFolders::entriesOf(
                path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries)
            removed = removeTreeAt(entry.absoluteFilePath()) && removed;
        return removed && QDir().rmdir(path);
    }
    case EntryType::File:
        // A read-only file goes as well, as with QDir::removeRecursively.
        return QFile::remove(path)
                || (QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner) && QFile::remove(path));
    default:
        // Permissions are never changed through a link: that would change what it points at.
        return QFile::remove(path);
    }
}

bool InstallFileSystem::rename(const QString &from, const QString &to)
{
    if (entryType(to) != EntryType::Missing)
        return false;
#ifdef Q_OS_WIN
    return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
#else
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

bool InstallFileSystem::moveAcross(const QString &from, const QString &to)
{
    if (entryType(to) != EntryType::Missing)
        return false;
#ifdef Q_OS_WIN
    return moveFile(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return errno == EXDEV && copyThenRemove(from, to);
#endif
}

bool InstallFileSystem::writeDurably(const QString &path, const QByteArray &contents)
{
    const QString copy = path + QStringLiteral(".new");
    QFile::remove(copy);
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()
        || !file.flush() || !syncFile(file)) {
        file.close();
        QFile::remove(copy);
        return false;
    }
    file.close();
#ifdef Q_OS_WIN
    const bool replaced = moveFile(copy, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    const bool replaced =
            ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0;
#endif
    if (!replaced) {
        QFile::remove(copy);
        return false;
    }
    syncFolder(QFileInfo(path).absolutePath());
    return true;
}

bool InstallFileSystem::append(QFile &file, const QByteArray &bytes, bool durably)
{
    return file.write(bytes) == bytes.size() && file.flush() && (!durably || syncFile(file));
}

bool InstallFileSystem::wasHeld(const QString &path) const
{
#ifdef Q_OS_WIN
    const DWORD error = GetLastError();
    const bool refused = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
            || error == ERROR_ACCESS_DENIED;
#else
    const int error = errno;
    const bool refused = error == EPERM || error == EACCES || error == EBUSY || error == ETXTBSY;
#endif
    return refused && entryType(path) == EntryType::File;
}

int InstallFileSystem::unpack(const QString &packagePath, const QString &folder,
                              const UnpackProgress &progress)
{
    return extract_zip_to_folder_with_progress(packagePath.toUtf8().constData(),
                                               folder.toUtf8().constData(), nullptr, nullptr,
                                               progress ? &reportUnpacked : nullptr,
                                               const_cast<UnpackProgress *>(&progress));
}
