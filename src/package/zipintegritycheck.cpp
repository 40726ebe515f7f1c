#include "zipintegritycheck.h"

#include <QFile>
#include <QThread>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int ReadBufferSize = 256 * 1024;

struct ArchiveCloser
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

struct EntryCloser
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// The archive read through a file without a buffer of its own: a check that follows a file
// while it is being written sees each byte as it is when it reads it, never a buffer filled
// before (as stdio's, under libzip's own file source, would be).
struct UnbufferedSource
{
    QFile file;
    zip_int64_t size = 0;
    zip_error_t error{};
};

zip_int64_t unbufferedSource(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto *source = static_cast<UnbufferedSource *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        return source->file.seek(0) ? 0 : -1;
    case ZIP_SOURCE_READ: {
        const qint64 read = source->file.read(static_cast<char *>(data), qint64(std::min<zip_uint64_t>(length, 1 << 30)));
        if (read < 0)
            zip_error_set(&source->error, ZIP_ER_READ, 0);
        return read;
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&source->error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto *stat = static_cast<zip_stat_t *>(data);
        zip_stat_init(stat);
        stat->size = zip_uint64_t(source->size);
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(zip_uint64_t(source->file.pos()),
                                                              zip_uint64_t(source->size), data, length, &source->error);
        if (at < 0 || !source->file.seek(at)) {
            zip_error_set(&source->error, ZIP_ER_SEEK, 0);
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return source->file.pos();
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

struct ZipIntegrityCheck::OpenedPackage
{
    UnbufferedSource source;
    std::unique_ptr<zip_t, ArchiveCloser> archive;
};

ZipIntegrityCheck::ZipIntegrityCheck(const PackageLayout &layout)
    : layout(layout)
{
}

bool ZipIntegrityCheck::fail(const QString &why)
{
    error = why;
    return false;
}

bool ZipIntegrityCheck::verifyHeaders(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open the assembled package"));
    if (file.size() != layout.archiveSize())
        return fail(QStringLiteral("the assembled package has the wrong size"));

    for (const PackageEntry &entry : layout.entries()) {
        const ZipDirectoryEntry &directory = entry.directory;
        const QString name = QString::fromUtf8(directory.name);
        QByteArray bytes;
        if (file.seek(directory.localHeaderOffset))
            bytes = file.read(ZipDirectoryReader::LocalHeaderFixedSize);
        const qint64 size = ZipDirectoryReader::localHeaderSize(bytes, 0);
        if (size > bytes.size() && size <= entry.span().length())
            bytes += file.read(size - bytes.size());
        QString why;
        const std::optional<ZipLocalHeader> header = ZipDirectoryReader::readLocalHeader(bytes, 0, &why);
        if (!header)
            return fail(QStringLiteral("local header of %1: %2").arg(name, why));

        // With a data descriptor the header may leave the CRC-32 and sizes as zero.
        const bool deferred = header->flags & 0x0008;
        auto agrees = [deferred](qint64 local, qint64 central) { return local == central || (deferred && local == 0); };
        if (header->name != directory.name || header->method != directory.method
                || (header->flags & 0x0008) != (directory.flags & 0x0008)
                || !agrees(header->crc32, directory.crc32)
                || !agrees(header->compressedSize, directory.compressedSize)
                || !agrees(header->uncompressedSize, directory.uncompressedSize))
            return fail(QStringLiteral("local header of %1 disagrees with the central directory").arg(name));
        if (header->size() + directory.compressedSize > entry.span().length())
            return fail(QStringLiteral("data of %1 overruns its span").arg(name));
    }
    return true;
}

// The package read through an archive of its own, without a buffer; empty when it opens.
QString ZipIntegrityCheck::openPackage(const QString &path, OpenedPackage *package) const
{
    package->source.file.setFileName(path);
    if (!package->source.file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QStringLiteral("cannot open the assembled package");
    package->source.size = package->source.file.size();
    zip_error_init(&package->source.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(unbufferedSource, &package->source, &error);
    package->archive.reset(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    if (!package->archive) {
        if (source)
            zip_source_free(source);
        return QStringLiteral("the assembled package does not open (libzip error %1)").arg(code);
    }
    if (zip_get_num_entries(package->archive.get(), 0) != layout.entries().size())
        return QStringLiteral("the assembled package has another number of entries");
    return QString();
}

// Reads one entry to its end, which makes libzip check its CRC-32; empty when it holds.
QString ZipIntegrityCheck::verifyEntry(zip_t *archive, int index, QByteArray &buffer,
                                       const std::atomic_bool &othersFailed) const
{
    const QString name = QString::fromUtf8(layout.entries().at(index).directory.name);
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, zip_uint64_t(index), 0));
    if (!entry)
        return QStringLiteral("%1 does not open: %2").arg(name, QString::fromUtf8(zip_strerror(archive)));
    zip_int64_t read = 0;
    qint64 total = 0;
    while ((read = zip_fread(entry.get(), buffer.data(), zip_uint64_t(buffer.size()))) > 0) {
        total += read;
        if ((cancel && cancel->load()) || othersFailed.load())
            return QStringLiteral("check cancelled");
    }
    if (read < 0)
        return QStringLiteral("%1 does not read back: %2").arg(name, QString::fromUtf8(zip_file_strerror(entry.get())));
    if (total != layout.entries().at(index).directory.uncompressedSize)
        return QStringLiteral("%1 has another size than its directory says").arg(name);
    return QString();
}

bool ZipIntegrityCheck::verifyData(const QString &path, const QVector<int> &entries, int threads)
{
    if (entries.isEmpty())
        return true;
    std::atomic_int nextEntry{ 0 };
    std::atomic_bool failed{ false };
    std::mutex errorLock;
    QString firstError;
    // Each thread takes the next entry that no other has taken, until none is left or one fails.
    const auto verifyShare = [&] {
        OpenedPackage package;
        QString why = openPackage(path, &package);
        QByteArray buffer(ReadBufferSize, Qt::Uninitialized);
        for (int claimed = 0; why.isEmpty() && !failed.load() && (claimed = nextEntry++) < entries.size();) {
            const int index = entries.at(claimed);
            why = entryGate && !entryGate(index) ? QStringLiteral("check cancelled")
                                                 : verifyEntry(package.archive.get(), index, buffer, failed);
        }
        if (why.isEmpty())
            return;
        // The first failure is the one to tell: the others stop because of it.
        const std::lock_guard<std::mutex> locked(errorLock);
        if (firstError.isEmpty())
            firstError = why;
        failed.store(true);
    };
    std::vector<std::unique_ptr<QThread>> helpers;
    for (int i = 1; i < qBound(1, threads, int(entries.size())); ++i) {
        helpers.emplace_back(QThread::create(verifyShare));
        helpers.back()->start();
    }
    verifyShare();
    for (const std::unique_ptr<QThread> &helper : helpers)
        helper->wait();
    return firstError.isEmpty() || fail(firstError);
}
