#include "packagelayout.h"

#include <QIODevice>

#include <algorithm>
#include <numeric>

namespace {

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

QByteArray readAt(QIODevice &file, qint64 offset, qint64 length)
{
    if (!file.seek(offset))
        return {};
    return file.read(length);
}

} // namespace

std::optional<PackageLayout> PackageLayout::fromDirectory(qint64 archiveSize, const ZipEnd &end,
                                                          QVector<ZipDirectoryEntry> entries,
                                                          QString *error)
{
    PackageLayout layout;
    layout.size = archiveSize;
    layout.zipEnd = end;
    layout.list.reserve(entries.size());
    for (ZipDirectoryEntry &entry : entries)
        layout.list.append({ std::move(entry), 0, {}, -1 });

    QVector<int> order(layout.list.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&layout](int a, int b) {
        return layout.list[a].directory.localHeaderOffset < layout.list[b].directory.localHeaderOffset;
    });
    for (int i = 0; i < order.size(); ++i) {
        PackageEntry &entry = layout.list[order[i]];
        entry.spanEnd = i + 1 < order.size() ? layout.list[order[i + 1]].directory.localHeaderOffset
                                             : end.directoryOffset;
        if (entry.spanEnd - entry.directory.localHeaderOffset < ZipDirectoryReader::LocalHeaderFixedSize) {
            fail(error, QStringLiteral("entries overlap or have no room for their local headers"));
            return std::nullopt;
        }
    }
    return layout;
}

std::optional<PackageLayout> PackageLayout::readFile(QIODevice &file, QString *error)
{
    std::optional<PackageLayout> layout = readDirectory(file, error);
    if (!layout || !layout->readLocalHeaders(file, error))
        return std::nullopt;
    return layout;
}

std::optional<PackageLayout> PackageLayout::readDirectory(QIODevice &file, QString *error)
{
    const qint64 size = file.size();
    const qint64 tailSize = std::min<qint64>(size, ZipDirectoryReader::MaximumEndSize);
    std::optional<ZipEnd> end = ZipDirectoryReader::findEnd(readAt(file, size - tailSize, tailSize), size, error);
    if (!end)
        return std::nullopt;
    if (end->isZip64()
            && !ZipDirectoryReader::readZip64Record(*end, readAt(file, end->zip64RecordOffset,
                                                                 ZipDirectoryReader::Zip64RecordSize), error))
        return std::nullopt;
    if (end->directorySize > MaximumDirectorySize) {
        fail(error, QStringLiteral("central directory too large"));
        return std::nullopt;
    }

    std::optional<QVector<ZipDirectoryEntry>> entries = ZipDirectoryReader::readDirectory(
            readAt(file, end->directoryOffset, end->directorySize), *end, error);
    if (!entries)
        return std::nullopt;
    return fromDirectory(size, *end, std::move(*entries), error);
}

bool PackageLayout::readLocalHeaders(QIODevice &file, QString *error)
{
    for (PackageEntry &entry : list) {
        const qint64 offset = entry.directory.localHeaderOffset;
        // One read for the header and, where the entry has one, its data descriptor, unless
        // the header's extra field is much longer than the directory's.
        const qint64 guess = ZipDirectoryReader::LocalHeaderFixedSize + entry.directory.record.size()
                - ZipDirectoryReader::DirectoryRecordSize + 64;
        QByteArray bytes = readAt(file, offset, std::min(entry.span().length(), guess));
        const qint64 headerSize = ZipDirectoryReader::localHeaderSize(bytes, 0);
        if (headerSize < 0 || headerSize > entry.span().length())
            return fail(error, QStringLiteral("entry %1 has no local header").arg(QString::fromUtf8(entry.directory.name)));
        if (headerSize > bytes.size())
            bytes = readAt(file, offset, headerSize);
        std::optional<ZipLocalHeader> header = ZipDirectoryReader::readLocalHeader(bytes, 0, error);
        if (!header)
            return false;
        entry.localHeader = *header;

        // Where the extent cannot be told, the entry simply cannot be reused.
        qint64 extent = headerSize + entry.directory.compressedSize;
        if (extent > entry.span().length())
            continue;
        if (entry.directory.hasDataDescriptor()) {
            const qint64 room = std::min<qint64>(entry.spanEnd - (offset + extent),
                                                 ZipDirectoryReader::MaximumDataDescriptorSize);
            const int descriptor = ZipDirectoryReader::dataDescriptorSize(
                    readAt(file, offset + extent, room), entry.directory, header->hasZip64Extra);
            if (descriptor < 0)
                continue;
            extent += descriptor;
        }
        entry.extentLength = extent;
    }
    localHeadersRead = true;
    return true;
}

QHash<QByteArray, int> PackageLayout::entriesByName() const
{
    QHash<QByteArray, int> byName;
    for (int i = 0; i < list.size(); ++i) {
        const QByteArray &name = list[i].directory.name;
        byName.insert(name, byName.contains(name) ? -1 : i);
    }
    return byName;
}
