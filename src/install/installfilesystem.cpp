#include "installfilesystem.h"

#include "install/installfilesystem_p.h"
#include "install/parallelunpack.h"
#include "install/windowspath.h"
#include "install/zipextract.h"
#include "install/zipextract_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace InstallFileSystemPrivate {
std::function<void(const QString &folder)> beforeOpeningFolder;
}

namespace {

void aboutToOpenFolder(const QString &folder)
{
    if (InstallFileSystemPrivate::beforeOpeningFolder)
        InstallFileSystemPrivate::beforeOpeningFolder(folder);
}

#ifdef Q_OS_WIN
bool moveFile(const QString &from, const QString &to, DWORD flags)
{
    const QString source = windowsSystemPath(from);
    const QString target = windowsSystemPath(to);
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

// A link is made again, a file copied with its modification time (QFile::copy writes a
// temporary file beside the target and renames it into place, so it never writes through a
// link).
bool copyEntry(const QString &from, const QString &to)
{
    const QFileInfo source(from);
    if (source.isSymLink()) {
        // The link as written, relative or not: symLinkTarget() would make it absolute.
        char target[4096];
        const ssize_t length = ::readlink(QFile::encodeName(from).constData(), target, sizeof target);
        return length > 0 && size_t(length) < sizeof target
                && ::symlink(QByteArray(target, int(length)).constData(), QFile::encodeName(to).constData()) == 0;
    }
    if (!source.isFile() || !QFile::copy(from, to))
        return false;
    QFile copied(to);
    if (copied.open(QIODevice::ReadOnly))
        copied.setFileTime(source.lastModified(), QFileDevice::FileModificationTime);
    return true;
}

// Another file system: copied, then removed.
bool copyThenRemove(const QString &from, const QString &to)
{
    if (!copyEntry(from, to))
        return false;
    if (::unlink(QFile::encodeName(from).constData()) == 0)
        return true;
    ::unlink(QFile::encodeName(to).constData());
    return false;
}
#endif

// Removing a tree of many files costs a system call or two per file, each waiting for the
// file system's journal: a staging folder of 20,000 files took seconds, which the player
// waited for after closing the window. The files go first, a folder's worth at a time on
// several threads (the folders' own walk stays on one); then the walk below removes the
// folders that are left, and anything the first pass could not.
class FileRemovals
{
public:
    ~FileRemovals() { finish(); }

    // Runs the removals of one batch of files on a helper thread. Waits while many are
    // waiting already: each holds its folder open.
    void post(std::function<void()> batch)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_taken.wait(lock, [this] { return m_batches.size() < MaximumWaiting; });
            m_batches.push_back(std::move(batch));
        }
        if (m_helpers.empty()) {
            for (int helper = 0; helper < HelperCount; ++helper)
                m_helpers.emplace_back([this] { work(); });
        }
        m_posted.notify_one();
    }

    // Waits until every batch posted is done.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finishing = true;
        }
        m_posted.notify_all();
        for (std::thread &helper : m_helpers)
            helper.join();
        m_helpers.clear();
    }

    static constexpr int BatchSize = 64;

private:
    // Removing files waits on the file system's locks and journal far more than on a core:
    // eight take a tree of 20,000 files in less than half the time of four on a busy machine,
    // and more gain little.
    static constexpr int HelperCount = 8;
    static constexpr size_t MaximumWaiting = 64;

    void work()
    {
        for (;;) {
            std::function<void()> batch;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_posted.wait(lock, [this] { return m_finishing || !m_batches.empty(); });
                if (m_batches.empty())
                    return;
                batch = std::move(m_batches.front());
                m_batches.pop_front();
            }
            m_taken.notify_one();
            batch();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_taken;
    std::deque<std::function<void()>> m_batches;
    bool m_finishing = false;
    std::vector<std::thread> m_helpers;
};

// Tree removal never follows a link, not even one that another user swaps in for a folder
// while the walk goes on: a folder is entered only through a handle that names the folder
// itself, and each entry is removed relative to the handle of the folder that holds it.
#ifdef Q_OS_WIN
// The entry the path names, never what a link or junction leads to. Without FILE_SHARE_DELETE
// nobody can rename or replace it while it is open, so what is checked is what goes. A folder
// is listed through the same handle: a listing by path would have to share deletion with it.
HANDLE openEntry(const QString &path)
{
    const QString native = windowsSystemPath(path);
    return CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()),
                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct ListedEntry
{
    QString name;
    bool folder = false; // as listed: a link to a folder is one too
    bool link = false;   // a symbolic link or junction
};

// The entries of the folder the handle holds open; false when it cannot be read to the end.
bool entriesIn(HANDLE folder, QList<ListedEntry> *entries)
{
    alignas(LONGLONG) char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, request, buffer, sizeof buffer)) {
        request = FileIdBothDirectoryInfo;
        const char *record = buffer;
        for (;;) {
            const auto *info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(record);
            const QString name = QString::fromWCharArray(info->FileName, int(info->FileNameLength / sizeof(WCHAR)));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                entries->append({ name, (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                  (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 });
            if (info->NextEntryOffset == 0)
                break;
            record += info->NextEntryOffset;
        }
    }
    return GetLastError() == ERROR_NO_MORE_FILES;
}

bool deleteOnClose(HANDLE entry, DWORD attributes)
{
    // A read-only file goes as well, as with QDir::removeRecursively.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = { TRUE };
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool removeWalking(const QString &path)
{
    const HANDLE entry = openEntry(path);
    if (entry == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    FILE_ATTRIBUTE_TAG_INFO info = {};
    bool removed = GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info) != 0;
    const bool realFolder = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            && !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (removed && realFolder) {
        QList<ListedEntry> entries;
        removed = entriesIn(entry, &entries);
        for (const ListedEntry &child : qAsConst(entries)) {
            const QString childPath = path + QLatin1Char('/') + child.name;
            if (child.folder)
                aboutToOpenFolder(childPath);
            removed = removeWalking(childPath) && removed;
        }
    }
    removed = removed && deleteOnClose(entry, info.FileAttributes);
    CloseHandle(entry);
    return removed;
}

// An open folder, held without sharing deletion while its files go, so that nobody can put
// anything else in its place meanwhile.
struct HeldFolder
{
    explicit HeldFolder(HANDLE folder) : handle(folder) { }
    ~HeldFolder() { CloseHandle(handle); }
    HANDLE handle;
};

bool isRealFolder(HANDLE entry)
{
    FILE_ATTRIBUTE_TAG_INFO info = {};
    return GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info)
            && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void removeFile(const QString &path)
{
    const HANDLE entry = openEntry(path);
    if (entry == INVALID_HANDLE_VALUE)
        return;
    FILE_ATTRIBUTE_TAG_INFO info = {};
    if (GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &info, sizeof info)
        && !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        deleteOnClose(entry, info.FileAttributes);
    CloseHandle(entry);
}

// The files below an open folder, by the helpers; its folders are walked here.
void removeFilesBelow(const std::shared_ptr<HeldFolder> &folder, const QString &path, FileRemovals &removals)
{
    QList<ListedEntry> entries;
    entriesIn(folder->handle, &entries);
    QStringList files;
    for (const ListedEntry &child : qAsConst(entries)) {
        const QString childPath = path + QLatin1Char('/') + child.name;
        if (!child.folder || child.link) {
            files += childPath;
            continue;
        }
        aboutToOpenFolder(childPath);
        const HANDLE opened = openEntry(childPath);
        if (opened == INVALID_HANDLE_VALUE)
            continue;
        auto held = std::make_shared<HeldFolder>(opened);
        if (isRealFolder(opened))
            removeFilesBelow(held, childPath, removals);
    }
    for (int first = 0; first < files.size(); first += FileRemovals::BatchSize) {
        removals.post([folder, batch = files.mid(first, FileRemovals::BatchSize)] {
            for (const QString &file : batch)
                removeFile(file);
        });
    }
}

bool removeTreeAt(const QString &path)
{
    const HANDLE root = openEntry(path);
    if (root != INVALID_HANDLE_VALUE) {
        auto held = std::make_shared<HeldFolder>(root);
        if (isRealFolder(root)) {
            FileRemovals removals;
            removeFilesBelow(held, path, removals);
        }
    }
    return removeWalking(path);
}
#else
bool removeEntryAt(int parent, const QByteArray &name, const QString &path);

bool removeContents(int folder, const QString &path)
{
    const int listing = ::dup(folder);
    DIR *entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names += QByteArray(entry->d_name);
    }
    ::closedir(entries);
    bool removed = true;
    for (const QByteArray &name : qAsConst(names))
        removed = removeEntryAt(folder, name, path + QLatin1Char('/') + QFile::decodeName(name)) && removed;
    return removed;
}

bool removeEntryAt(int parent, const QByteArray &name, const QString &path)
{
    struct stat status;
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(status.st_mode)) {
        aboutToOpenFolder(path);
        const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            const bool emptied = removeContents(folder, path);
            ::close(folder);
            return emptied && ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
        }
        // Replaced since it was looked at: what stands there now is removed as an entry.
        if (errno != ELOOP && errno != ENOTDIR)
            return errno == ENOENT;
    }
    return ::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT;
}

// An open folder of the tree, which its entries are removed relative to. It goes itself once
// everything in it has gone, on whichever thread removed the last of it.
struct HeldFolder
{
    HeldFolder(int descriptor, std::shared_ptr<HeldFolder> parentFolder, QByteArray folderName)
        : fd(descriptor), parent(std::move(parentFolder)), name(std::move(folderName))
    {
    }
    ~HeldFolder() { ::close(fd); }

    int fd;
    const std::shared_ptr<HeldFolder> parent; // none for the tree itself, which the walk removes
    const QByteArray name;
    std::atomic<int> pending{ 1 }; // its walk, its batches of files and its folders still there
};

void oneLessIn(const std::shared_ptr<HeldFolder> &folder)
{
    if (--folder->pending != 0 || !folder->parent)
        return;
    ::unlinkat(folder->parent->fd, folder->name.constData(), AT_REMOVEDIR);
    oneLessIn(folder->parent);
}

// Everything below an open folder: its files by the helpers, its folders walked here. What the
// listing calls a folder is entered only if it still is one (O_NOFOLLOW); what it calls
// anything else is unlinked as an entry, which never removes a folder.
void removeFilesBelow(const std::shared_ptr<HeldFolder> &folder, const QString &path, FileRemovals &removals)
{
    const int listing = ::dup(folder->fd);
    DIR *entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        oneLessIn(folder);
        return;
    }
    QList<QByteArray> files;
    QList<QByteArray> folders;
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            isFolder = ::fstatat(folder->fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        (isFolder ? folders : files) += QByteArray(entry->d_name);
    }
    ::closedir(entries);
    for (int first = 0; first < files.size(); first += FileRemovals::BatchSize) {
        ++folder->pending;
        removals.post([folder, batch = files.mid(first, FileRemovals::BatchSize)] {
            for (const QByteArray &name : batch)
                ::unlinkat(folder->fd, name.constData(), 0);
            oneLessIn(folder);
        });
    }
    for (const QByteArray &name : qAsConst(folders)) {
        const QString childPath = path + QLatin1Char('/') + QFile::decodeName(name);
        aboutToOpenFolder(childPath);
        const int child = ::openat(folder->fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            continue;
        ++folder->pending;
        removeFilesBelow(std::make_shared<HeldFolder>(child, folder, name), childPath, removals);
    }
    oneLessIn(folder);
}

bool removeTreeAt(const QString &path)
{
    const QFileInfo info(path);
    const int parent = ::open(QFile::encodeName(info.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno == ENOENT;
    const QByteArray name = QFile::encodeName(info.fileName());
    const int root = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        FileRemovals removals;
        removeFilesBelow(std::make_shared<HeldFolder>(root, nullptr, name), path, removals);
    }
    const bool removed = removeEntryAt(parent, name, path);
    ::close(parent);
    return removed;
}
#endif

} // namespace

InstallFileSystem::~InstallFileSystem() = default;

InstallFileSystem::EntryType InstallFileSystem::entryType(const QString &path) const
{
#ifdef Q_OS_WIN
    // The framework takes every name ending in ".lnk" for a shell link, whether a file, a
    // folder or nothing is there; the file system knows. A shell link is a file to it, and
    // only its own links (symbolic links, junctions) lead elsewhere.
    const QString nativePath = windowsSystemPath(path);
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

bool InstallFileSystem::copy(const QString &from, const QString &to)
{
    if (entryType(to) != EntryType::Missing)
        return false;
#ifdef Q_OS_WIN
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    return CopyFileExW(reinterpret_cast<const wchar_t *>(source.utf16()),
                       reinterpret_cast<const wchar_t *>(target.utf16()), nullptr, nullptr, nullptr,
                       COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK) != 0;
#else
    return copyEntry(from, to);
#endif
}

bool InstallFileSystem::writeDurably(const QString &path, const QByteArray &contents)
{
    const QString copy = path + QStringLiteral(".new");
    QFile::remove(copy);
    QFile file(copy);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()
        || !file.flush() || !sync(file)) {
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
    return file.write(bytes) == bytes.size() && file.flush() && (!durably || sync(file));
}

bool InstallFileSystem::sync(QFile &file)
{
    return syncFile(file);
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

#ifdef Q_OS_WIN
// Windows flushes a file, not a volume (that needs an administrator): each staged file once.
// The walk lists what the file system holds: the framework's listing takes a folder named
// like a shell link ("docs.lnk") for a link and would leave its files out.
bool InstallFileSystem::flushToDisk(const QString &folder)
{
    const QString nativeFolder = windowsSystemPath(folder);
    const HANDLE listing = CreateFileW(reinterpret_cast<const wchar_t *>(nativeFolder.utf16()),
                                       FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr);
    if (listing == INVALID_HANDLE_VALUE)
        return false;
    QList<ListedEntry> entries;
    bool flushed = entriesIn(listing, &entries);
    CloseHandle(listing);
    for (const ListedEntry &entry : qAsConst(entries)) {
        if (entry.link)
            continue; // nothing staged: an unpacking makes no links
        const QString path = folder + QLatin1Char('/') + entry.name;
        if (entry.folder) {
            flushed = flushToDisk(path) && flushed;
            continue;
        }
        const QString nativePath = windowsSystemPath(path);
        const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(nativePath.utf16()), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            flushed = false;
            continue;
        }
        flushed = FlushFileBuffers(file) && flushed;
        CloseHandle(file);
    }
    return flushed;
}
#else
// One syncfs() writes every file of the staging folder's file system: as cheap as the dirty
// data there, whatever the number of files.
bool InstallFileSystem::flushToDisk(const QString &folder)
{
    const int descriptor = ::open(QFile::encodeName(folder).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool flushed = ::syncfs(descriptor) == 0;
    ::close(descriptor);
    return flushed;
}
#endif

ParallelUnpack::Result InstallFileSystem::unpack(const PackageArchive &package, const QString &folder, int threads,
                                                 const UnpackProgress &progress)
{
    return ParallelUnpack::unpack(package, folder, threads, progress);
}
