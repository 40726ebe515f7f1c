/*
 * Lets libzip read a package whose file is still being written. open() wraps the package in a
 * GrowingSource, and libzip then drives growingSourceCallback() to seek and read. A read is served
 * from the tail in memory, or waits in waitUntilWritten() until setWritten() has reported enough
 * bytes and then reads the file. The mutex guards the written count and the abandoned flag, the
 * only members that change after construction. An archive refers to its package without owning it,
 * so the package must outlive it.
 */
#include "growingpackage.h"

#include "install/windowspath.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <zip.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Reads a file at offsets, from another thread than the one writing it. On Windows the file is
// shared for deletion as well, so that the download may still move or replace it meanwhile.
class FileReader
{
public:
    FileReader() = default;
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;
    ~FileReader() { close(); }

    bool open(const QString &path);
    bool isOpen() const;
    void close();
    // Reads exactly length bytes at offset; false on an error or a file that ends before.
    bool readAt(qint64 offset, char *data, qint64 length);

private:
#ifdef Q_OS_WIN
    // CreateFileW reports failure with this value and not with null, so it also marks a closed
    // reader.
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_descriptor = -1;
#endif
};

#ifdef Q_OS_WIN
bool FileReader::open(const QString &path)
{
    close();
    const QString native = windowsSystemPath(path);
    m_handle = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return isOpen();
}

bool FileReader::isOpen() const
{
    return m_handle != INVALID_HANDLE_VALUE;
}

void FileReader::close()
{
    if (isOpen())
        CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

bool FileReader::readAt(qint64 offset, char *data, qint64 length)
{
    while (length > 0) {
        // The offset travels with each read, so no separate seek is needed. It is split into two
        // 32-bit halves: 5 GiB (0x140000000) gives OffsetHigh 1 and Offset 0x40000000.
        OVERLAPPED at = {};
        at.Offset = DWORD(offset & 0xffffffffu);
        at.OffsetHigh = DWORD(quint64(offset) >> 32);
        DWORD read = 0;
        // ReadFile counts in 32 bits, so a longer request is read in pieces of at most 1 GiB.
        const DWORD piece = DWORD(std::min<qint64>(length, 1 << 30));
        if (!ReadFile(m_handle, data, piece, &read, &at) || read == 0)
            return false;
        offset += read;
        data += read;
        length -= read;
    }
    return true;
}
#else
bool FileReader::open(const QString &path)
{
    close();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started later.
    m_descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return isOpen();
}

bool FileReader::isOpen() const
{
    return m_descriptor >= 0;
}

void FileReader::close()
{
    if (isOpen())
        ::close(m_descriptor);
    m_descriptor = -1;
}

bool FileReader::readAt(qint64 offset, char *data, qint64 length)
{
    while (length > 0) {
        // pread may deliver fewer bytes than asked, so the loop goes on from where it ended. It
        // leaves the descriptor's own position alone.
        const ssize_t read = ::pread(m_descriptor, data, size_t(length), off_t(offset));
        // A signal arrived before any byte was read: the same read is tried again.
        if (read < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file, which counts as a failure here because bytes are still
        // owed.
        if (read <= 0)
            return false;
        offset += read;
        data += read;
        length -= read;
    }
    return true;
}
#endif

// The state of one libzip source over a growing package.
struct GrowingSource
{
    GrowingSource(const GrowingPackage &growing, const std::atomic<bool> *stopFlag)
        : package(growing)
        , stop(stopFlag)
    {
        zip_error_init(&error);
    }
    ~GrowingSource() { zip_error_fini(&error); }

    zip_int64_t read(void *data, zip_uint64_t length);
    // Keeps the code for libzip, which fetches it with ZIP_SOURCE_ERROR after a call has returned
    // -1.
    zip_int64_t fail(int code)
    {
        zip_error_set(&error, code, 0);
        return -1;
    }
    // The body is read where the download writes it, or where it went once complete.
    bool openFile()
    {
        // A reader that is already open is kept. Otherwise the body path is tried first, then the
        // path the finished file moves to.
        return reader.isOpen() || reader.open(package.bodyPath()) || reader.open(package.completePath());
    }

    const GrowingPackage &package;
    // May be null, in which case only abandoning the package ends a wait early.
    const std::atomic<bool> *const stop;
    FileReader reader;
    zip_uint64_t position = 0;
    zip_error_t error;
};

// May return fewer bytes than asked. With a size of 1000 and a tail from 900, a read of 200 at 850
// is cut to 150 by the size and to 50 by the tail; the next read starts at 900 and comes from
// memory.
zip_int64_t GrowingSource::read(void *data, zip_uint64_t length)
{
    const auto size = zip_uint64_t(package.size());
    if (position >= size)
        return 0;
    // Comparing with the bytes that remain avoids adding position and length, which could overflow
    // for a huge length.
    length = std::min(length, size - position);
    const auto tailOffset = zip_uint64_t(package.tailOffset());
    if (position >= tailOffset) {
        std::memcpy(data, package.tail().constData() + (position - tailOffset), length);
        position += length;
        return zip_int64_t(length);
    }
    // Up to the tail, whose bytes are in memory: the read that crosses into it goes on there.
    length = std::min(length, tailOffset - position);
    // The end waited for never lies beyond the tail's offset, so the written count need only cover
    // the body. Abandoning and stopping both end up as a cancelled read.
    if (!package.waitUntilWritten(qint64(position + length), stop))
        return fail(ZIP_ER_CANCELLED);
    // Opened only after the wait, since the file need not exist before its first bytes are
    // reported.
    if (!openFile())
        return fail(ZIP_ER_OPEN);
    if (!reader.readAt(qint64(position), static_cast<char *>(data), qint64(length)))
        return fail(ZIP_ER_READ);
    position += length;
    return zip_int64_t(length);
}

zip_int64_t growingSourceCallback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto *source = static_cast<GrowingSource *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        source->position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return source->read(data, length);
    case ZIP_SOURCE_CLOSE:
        // Only the file is closed; the state stays, and a read after the next open command opens
        // the file again.
        source->reader.close();
        return 0;
    case ZIP_SOURCE_STAT: {
        // Checks that libzip's buffer is large enough for the structure, and records the error if
        // it is not.
        auto *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
        if (!stat)
            return -1;
        zip_stat_init(stat);
        stat->size = zip_uint64_t(source->package.size());
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        // The state belongs to the libzip source from its creation on and ends with it here.
        delete source;
        return 0;
    case ZIP_SOURCE_SEEK: {
        // Works out the target from the start, the current position or the end, and refuses one
        // outside the package.
        const zip_int64_t position = zip_source_seek_compute_offset(
                source->position, zip_uint64_t(source->package.size()), data, length, &source->error);
        if (position < 0)
            return -1;
        source->position = zip_uint64_t(position);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return zip_int64_t(source->position);
    // Seek and tell must be announced, because libzip finds the central directory from the end of
    // the archive. The list ends with -1.
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        return source->fail(ZIP_ER_OPNOTSUPP);
    }
}

} // namespace

GrowingPackage::GrowingPackage(const QString &bodyPath, const QString &completePath, qint64 size,
                               qint64 tailOffset, const QByteArray &tail)
    : m_bodyPath(bodyPath)
    , m_completePath(completePath)
    , m_size(size)
    , m_tailOffset(tailOffset)
    , m_tail(tail)
{
    // The tail must reach exactly to the end of the package: read() indexes it by position minus
    // tailOffset, up to the size.
    Q_ASSERT(tailOffset >= 0 && tailOffset + tail.size() == size);
}

void GrowingPackage::setWritten(qint64 bytes)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A report that is not higher changes nothing and wakes nobody: 4096 after 8192 leaves
        // 8192.
        if (bytes <= m_written)
            return;
        m_written = bytes;
    }
    // Notified after the lock is released, so that a woken reader can take it at once.
    m_changed.notify_all();
}

qint64 GrowingPackage::written() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

void GrowingPackage::abandon()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Nothing sets this back: an abandoned package stays so.
        m_abandoned = true;
    }
    m_changed.notify_all();
}

bool GrowingPackage::isAbandoned() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_abandoned;
}

bool GrowingPackage::waitUntilWritten(qint64 end, const std::atomic<bool> *stop) const
{
    const auto stopped = [stop] { return stop && stop->load(); };
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition variable does not notice a change of *stop by itself, so whoever sets it must
    // call wakeReaders() afterwards.
    m_changed.wait(lock, [this, end, &stopped] { return m_abandoned || stopped() || m_written >= end; });
    // Abandoning or stopping wins even when the bytes asked for are already written.
    return !m_abandoned && !stopped();
}

void GrowingPackage::wakeReaders() const
{
    {
        // A reader between its check and its wait holds the lock: it is then woken too.
        const std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_changed.notify_all();
}

bool GrowingPackage::isSameAs(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != m_size || !file.seek(m_tailOffset))
        return false;
    // A short read gives fewer bytes and so compares unequal. The body before the tail is not
    // compared.
    return file.read(m_tail.size()) == m_tail;
}

zip_t *GrowingPackage::open(const std::atomic<bool> *stop) const
{
    zip_error_t error;
    zip_error_init(&error);
    auto *state = new GrowingSource(*this, stop);
    zip_source_t *source = zip_source_function_create(growingSourceCallback, state, &error);
    if (!source) {
        // Without a source nothing has taken over the state, so it is freed here.
        delete state;
        zip_error_fini(&error);
        return nullptr;
    }
    // Without ZIP_CHECKCONS, as for a package on disk: only the directory is read here.
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function.
    if (!archive)
        zip_source_free(source); // frees the state too
    zip_error_fini(&error);
    return archive;
}
