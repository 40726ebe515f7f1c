/*
 * Makes the uncompressed bytes of one package entry available as a read-only stretch of mapped
 * memory. A stored entry is mapped where it lies in the package; a deflated one is first unpacked
 * by inflateInto() into a scratch file, which is mapped instead. Either way open() succeeds only
 * once the mapped bytes match the entry's CRC-32. close() undoes all of it and deletes the scratch
 * file; it runs at the start of each open() and on destruction, so one object can serve several
 * entries in turn.
 */
#include "entrybytes.h"

#include "residentpages.h"

#include <zlib.h>

#include <memory>

namespace {

constexpr qint64 BlockSize = 1024 * 1024;
constexpr quint16 Stored = 0;
constexpr quint16 Deflated = 8;

// zlib counts in uInt; a block stays far below that. Each block read is let go again: the
// mapping is read once here, and then only a stretch at a time.
quint32 crcOf(quint32 crc, const uchar *data, qint64 size)
{
    // 2.5 MiB go through in blocks of 1, 1 and 0.5 MiB; a size of zero returns crc unchanged and
    // never touches data.
    for (qint64 at = 0; at < size; at += BlockSize) {
        const qint64 block = qMin(BlockSize, size - at);
        crc = quint32(crc32(crc, data + at, uInt(block)));
        releaseResidentPages(data + at, block);
    }
    return crc;
}

// Ties the zlib state to a scope, so that each early return in inflateInto() frees it. The
// negative window size asks for raw deflate, as zip entries hold it, without a zlib header or
// checksum. ready keeps inflateEnd() from a stream that was never set up.
struct Inflater
{
    z_stream stream {};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
};

} // namespace

EntryBytes::~EntryBytes()
{
    close();
}

void EntryBytes::close()
{
    // The mapping goes first, then the handle, then the file: Windows does not delete a file that
    // is still open or mapped.
    if (mapped)
        file.unmap(mapped);
    mapped = nullptr;
    file.close();
    if (!scratch.isEmpty())
        QFile::remove(scratch);
    scratch.clear();
    length = 0;
}

// error must not be null. After a failure the file and the scratch file may still be there until
// close(), the next open() or destruction.
bool EntryBytes::open(const QString &packagePath, const Entry &entry, const QString &scratchPath, QString *error)
{
    close();
    if (entry.method != Stored && entry.method != Deflated) {
        *error = QStringLiteral("the entry has the unknown method %1").arg(entry.method);
        return false;
    }
    if (entry.method == Stored) {
        file.setFileName(packagePath);
        if (!file.open(QIODevice::ReadOnly) || entry.dataOffset + entry.compressedSize > file.size()) {
            *error = QStringLiteral("cannot read %1").arg(packagePath);
            return false;
        }
        length = entry.uncompressedSize;
        // An empty range cannot be mapped, so an empty entry leaves mapped null with a length of
        // 0.
        if (length > 0 && !(mapped = file.map(entry.dataOffset, length))) {
            *error = QStringLiteral("cannot map %1: %2").arg(packagePath, file.errorString());
            return false;
        }
    } else {
        QFile package(packagePath);
        if (!package.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(packagePath, package.errorString());
            return false;
        }
        scratch = scratchPath;
        // NewOnly below fails on an existing file, so a leftover from an earlier run has to go
        // first.
        QFile::remove(scratch);
        file.setFileName(scratch);
        if (!file.open(QIODevice::ReadWrite | QIODevice::NewOnly)) {
            *error = QStringLiteral("cannot write %1: %2").arg(scratch, file.errorString());
            // No scratch file was created, so close() must not remove whatever has that name.
            scratch.clear();
            return false;
        }
        if (!inflateInto(package, entry, error))
            return false;
        length = entry.uncompressedSize;
        if (length > 0 && !(mapped = file.map(0, length))) {
            *error = QStringLiteral("cannot map %1: %2").arg(scratch, file.errorString());
            return false;
        }
    }
    // crc32() with Z_NULL returns the starting value, 0. An empty entry keeps it and so must name
    // a CRC-32 of 0.
    if (crcOf(quint32(crc32(0L, Z_NULL, 0)), mapped, length) != entry.crc32) {
        *error = QStringLiteral("the entry does not match its CRC-32");
        return false;
    }
    return true;
}

bool EntryBytes::inflateInto(QFile &package, const Entry &entry, QString *error)
{
    Inflater inflater;
    if (!inflater.ready || !package.seek(entry.dataOffset)) {
        *error = QStringLiteral("cannot read the entry's data");
        return false;
    }
    // Lives outside the loop because next_in points into it until all its bytes are used, which
    // may take several rounds.
    QByteArray in;
    QByteArray out(int(BlockSize), Qt::Uninitialized);
    qint64 left = entry.compressedSize;
    qint64 written = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        // Reading at most left bytes keeps what follows the entry in the package out of the
        // stream.
        if (inflater.stream.avail_in == 0) {
            in = package.read(qMin(BlockSize, left));
            if (in.isEmpty()) {
                *error = QStringLiteral("the entry's data ends early");
                return false;
            }
            left -= in.size();
            inflater.stream.next_in = reinterpret_cast<Bytef *>(in.data());
            inflater.stream.avail_in = uInt(in.size());
        }
        inflater.stream.next_out = reinterpret_cast<Bytef *>(out.data());
        inflater.stream.avail_out = uInt(out.size());
        result = inflate(&inflater.stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            *error = QStringLiteral("the entry's data does not inflate");
            return false;
        }
        // With 48576 of the 1048576 bytes still free, this round produced 1000000.
        const qint64 produced = out.size() - qint64(inflater.stream.avail_out);
        written += produced;
        // The size is tested before the write, so the scratch file never grows beyond the size the
        // entry names, however much the stream would unpack to.
        if (written > entry.uncompressedSize || file.write(out.constData(), produced) != produced) {
            *error = written > entry.uncompressedSize ? QStringLiteral("the entry unpacks to more than its size")
                                                      : QStringLiteral("cannot write %1: %2").arg(scratch, file.errorString());
            return false;
        }
    }
    // The flush is needed because open() maps the file next, and bytes still in QFile's buffer
    // would be missing from the mapping.
    if (written != entry.uncompressedSize || !file.flush()) {
        *error = QStringLiteral("the entry unpacks to another size");
        return false;
    }
    return true;
}
