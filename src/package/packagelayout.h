#pragma once

#include "byteranges.h"
#include "zipdirectoryreader.h"

#include <QHash>
#include <QVector>

#include <optional>

class QIODevice;

// One entry of a package and the bytes it occupies: its span runs from its local header to
// the next entry's local header (or to the central directory for the last one).
struct PackageEntry
{
    ZipDirectoryEntry directory;
    qint64 spanEnd = 0;
    // Known for a package read from disk; for a package known only by its directory, empty.
    ZipLocalHeader localHeader;
    // Local header, data and data descriptor: the part of the span that belongs to the entry.
    // -1 where not known (or where the span cannot hold what the directory promises).
    qint64 extentLength = -1;

    ByteRange span() const { return { directory.localHeaderOffset, spanEnd }; }
};

// Where every entry of a ZIP package lies, from its central directory.
class PackageLayout
{
public:
    // A directory larger than this is not one of a package we could plan for: it is held
    // in memory.
    static constexpr qint64 MaximumDirectorySize = 256 * 1024 * 1024;

    // A layout from the directory alone: spans follow from the entries' offsets. Fails when
    // two entries start at the same place or an entry has no room for a local header.
    static std::optional<PackageLayout> fromDirectory(qint64 archiveSize, const ZipEnd &end,
                                                      QVector<ZipDirectoryEntry> entries,
                                                      QString *error);

    // Reads a whole package file: directory, every local header, every entry's extent.
    static std::optional<PackageLayout> readFile(QIODevice &file, QString *error);

    // The two steps of readFile: the end records and the directory (a few reads at the end
    // of the file), then the local headers (a read for each entry).
    static std::optional<PackageLayout> readDirectory(QIODevice &file, QString *error);
    bool readLocalHeaders(QIODevice &file, QString *error);
    bool hasLocalHeaders() const { return localHeadersRead; }

    qint64 archiveSize() const { return size; }
    const ZipEnd &end() const { return zipEnd; }
    const QVector<PackageEntry> &entries() const { return list; }
    // Each entry's index by its name; a name the package holds twice is ambiguous and maps to -1.
    QHash<QByteArray, int> entriesByName() const;
    // [tailOffset, archiveSize): the central directory and the end records.
    ByteRange tail() const { return { zipEnd.tailOffset(), size }; }

private:
    qint64 size = 0;
    ZipEnd zipEnd;
    QVector<PackageEntry> list; // in directory order
    bool localHeadersRead = false;
};
