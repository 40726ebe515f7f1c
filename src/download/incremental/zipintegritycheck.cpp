#include "zipintegritycheck.h"

#include <QFile>

#include <zip.h>

#include <memory>

namespace {

constexpr int ReadBufferSize = 256 * 1024;

QByteArray nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8(); // libzip takes UTF-8 paths on Windows
#else
    return QFile::encodeName(path);
#endif
}

struct ArchiveCloser
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

struct EntryCloser
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

} // namespace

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

bool ZipIntegrityCheck::verifyData(const QString &path, const QVector<int> &entries)
{
    if (entries.isEmpty())
        return true;
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(nativePath(path).constData(), ZIP_RDONLY, &code));
    if (!archive)
        return fail(QStringLiteral("the assembled package does not open (libzip error %1)").arg(code));
    if (zip_get_num_entries(archive.get(), 0) != layout.entries().size())
        return fail(QStringLiteral("the assembled package has another number of entries"));

    QByteArray buffer(ReadBufferSize, Qt::Uninitialized);
    for (int index : entries) {
        const QString name = QString::fromUtf8(layout.entries().at(index).directory.name);
        // libzip checks the CRC-32 when an entry has been read to its end.
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
        if (!entry)
            return fail(QStringLiteral("%1 does not open: %2").arg(name, QString::fromUtf8(zip_strerror(archive.get()))));
        zip_int64_t read = 0;
        qint64 total = 0;
        while ((read = zip_fread(entry.get(), buffer.data(), zip_uint64_t(buffer.size()))) > 0) {
            total += read;
            if (cancel && cancel->load())
                return fail(QStringLiteral("check cancelled"));
        }
        if (read < 0)
            return fail(QStringLiteral("%1 does not read back: %2")
                                .arg(name, QString::fromUtf8(zip_file_strerror(entry.get()))));
        if (total != layout.entries().at(index).directory.uncompressedSize)
            return fail(QStringLiteral("%1 has another size than its directory says").arg(name));
    }
    return true;
}
