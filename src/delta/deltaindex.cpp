/*
 * Turns the description of a package's deltas into its binary form and back, checking order and
 * bounds as it reads. serialize() lays down the header, each release followed by its entries, and
 * a hash of all that; parse() takes the same fields through readRelease() and readEntry(), so both
 * sides must change together, field for field. serialize() keeps the releases in the order they
 * stand in, while parse() insists on ascending previous directory hashes, so sortReleases() has to
 * run before serialize(). The remaining functions match a description or a release to a package
 * and place the dictionary of a delta frame.
 */
#include "deltaindex.h"

#include "chunking/binaryfields.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

constexpr char Magic[8] = { 'T', 'O', 'L', 'V', 'A', 'D', 'L', 'T' };
constexpr int HashSize = 32;
constexpr int PackageHashSize = 64;
// Adds up the fields serialize() writes before the first release, from the magic to the directory
// hash: 8 + 2 + 2 + 4 + 8 + 64 + 8 + 32 = 128 bytes.
constexpr int HeaderSize = 8 + 2 + 2 + 4 + 8 + PackageHashSize + 8 + HashSize;
// A release without its entries: 60 bytes.
constexpr int ReleaseFixedSize = 8 + 8 + HashSize + 8 + 4;
// An entry without its name, whose bytes follow the fixed fields: 146 bytes. The 4 after the first
// hash stands for the four one-byte deflate parameters. A field added to writeEntry() and
// readEntry() must be added here too, because the size checks made before reading rest on this
// sum.
constexpr int EntryFixedSize = 2 + 2 + 4 + 8 + 8 + 8 + 8 + HashSize + 4 + 2 + 4 + 8 + 8 + 8 + 8 + HashSize;
// The part of a zip local file header that comes before the name and the extra field.
constexpr int LocalHeaderFixedSize = 30;
constexpr int FileIdBytes = 16;
const PublishedFormat Format{ Magic, DeltaIndex::FormatVersion, DeltaIndex::MaximumFileSize, HeaderSize,
                              "delta description", "delta description" };

bool isStored(quint16 method)
{
    return method == IndexedEntry::Stored;
}

bool isKnownMethod(quint16 method)
{
    return method == IndexedEntry::Stored || method == IndexedEntry::Deflated;
}

void writeEntry(FieldWriter &w, const DeltaEntry &entry)
{
    w.u16(quint16(entry.name.size()));
    w.u16(entry.method);
    w.u32(entry.crc32);
    w.u64(entry.localHeaderOffset);
    w.u64(entry.dataOffset);
    w.u64(entry.compressedSize);
    w.u64(entry.uncompressedSize);
    w.hash(entry.dataHash);
    // A stored entry has nothing to deflate, so its four parameter bytes are written as zeros,
    // whatever the member holds; entryProblem() refuses a stored entry with anything else there.
    const bool stored = isStored(entry.method);
    w.u8(stored ? 0 : quint8(entry.deflate.level));
    w.u8(stored ? 0 : quint8(entry.deflate.strategy));
    // windowBits may be negative, which is how zlib is asked for raw deflate. The byte keeps the
    // sign in two's complement: -15 is written as 241, and readEntry() turns 241 back into -15
    // through qint8.
    w.u8(stored ? 0 : quint8(qint8(entry.deflate.windowBits)));
    w.u8(stored ? 0 : quint8(entry.deflate.memLevel));
    w.u16(entry.previousMethod);
    w.u32(entry.previousCrc32);
    w.u64(entry.previousCompressedSize);
    w.u64(entry.previousUncompressedSize);
    w.u64(entry.deltaOffset);
    w.u64(entry.deltaLength);
    w.hash(entry.deltaHash);
    w.raw(entry.name);
}

// The promises an entry makes on its own; those between entries are the release's.
QString entryProblem(const DeltaEntry &entry, const DeflateParameters &deflate)
{
    const QString name = QString::fromUtf8(entry.name);
    if (!isKnownMethod(entry.method) || !isKnownMethod(entry.previousMethod))
        return QStringLiteral("the entry %1 has an unknown method").arg(name);
    // The 64-bit fields land in signed members, so one with its top bit set shows up as negative.
    // An entry that unpacks to nothing and an empty delta are refused as well.
    if (entry.localHeaderOffset < 0 || entry.dataOffset < 0 || entry.compressedSize < 0 || entry.uncompressedSize <= 0
            || entry.previousCompressedSize < 0 || entry.previousUncompressedSize < 0
            || entry.deltaOffset < 0 || entry.deltaLength <= 0)
        return QStringLiteral("the entry %1 has an impossible offset or size").arg(name);
    // The name and an optional extra field lie between the fixed header and the data, so this is a
    // lower bound and not an equality: with a header at 100 and a name of 5 bytes, the data may
    // start at 135 or later.
    if (entry.dataOffset < entry.localHeaderOffset + LocalHeaderFixedSize + entry.name.size())
        return QStringLiteral("the data of the entry %1 starts inside its local header").arg(name);
    if ((isStored(entry.method) && entry.compressedSize != entry.uncompressedSize)
            || (isStored(entry.previousMethod) && entry.previousCompressedSize != entry.previousUncompressedSize))
        return QStringLiteral("the stored entry %1 has two sizes").arg(name);
    // The parameters come in apart from the entry because readEntry() has not put them there yet.
    // For a stored entry the raw bytes must be four zeros, so that one entry has only one written
    // form.
    if (isStored(entry.method) ? !(deflate == DeflateParameters{ 0, 0, 0, 0 }) : !deflate.isValid())
        return QStringLiteral("the entry %1 names deflate parameters zlib does not take").arg(name);
    return {};
}

std::optional<DeltaEntry> readEntry(FieldReader &in, QString *why)
{
    // One check covers the whole fixed part, so the reads below need none of their own. Only the
    // name, whose length is not known yet, is checked separately.
    if (!in.has(EntryFixedSize)) {
        *why = QStringLiteral("it ends inside an entry");
        return std::nullopt;
    }
    DeltaEntry entry;
    const quint16 nameLength = in.u16();
    entry.method = in.u16();
    entry.crc32 = in.u32();
    entry.localHeaderOffset = in.u64();
    entry.dataOffset = in.u64();
    entry.compressedSize = in.u64();
    entry.uncompressedSize = in.u64();
    entry.dataHash = in.hash<HashSize>();
    // Read into a local first: the entry gets it only when it is deflated. A stored entry keeps
    // the default parameters.
    DeflateParameters deflate;
    deflate.level = in.u8();
    deflate.strategy = in.u8();
    deflate.windowBits = qint8(in.u8());
    deflate.memLevel = in.u8();
    entry.previousMethod = in.u16();
    entry.previousCrc32 = in.u32();
    entry.previousCompressedSize = in.u64();
    entry.previousUncompressedSize = in.u64();
    entry.deltaOffset = in.u64();
    entry.deltaLength = in.u64();
    entry.deltaHash = in.hash<HashSize>();
    if (nameLength == 0 || !in.has(nameLength)) {
        *why = QStringLiteral("an entry has no name or one longer than the file");
        return std::nullopt;
    }
    entry.name = in.raw(nameLength);
    *why = entryProblem(entry, deflate);
    if (!why->isEmpty())
        return std::nullopt;
    if (!isStored(entry.method))
        entry.deflate = deflate;
    return entry;
}

// Reads one release with its entries and checks what holds between them: package order, and deltas
// that fill the delta file. The reason for a refusal goes to why, which must not be null.
std::optional<DeltaRelease> readRelease(FieldReader &in, qint64 directoryOffset, QString *why)
{
    if (!in.has(ReleaseFixedSize)) {
        *why = QStringLiteral("it ends inside a release");
        return std::nullopt;
    }
    DeltaRelease release;
    release.previousSize = in.u64();
    release.previousDirectoryOffset = in.u64();
    release.previousDirectoryHash = in.hash<HashSize>();
    release.deltaFileSize = in.u64();
    const quint32 entryCount = in.u32();
    if (release.previousSize < 0 || release.previousDirectoryOffset < 0
            || release.previousDirectoryOffset > release.previousSize || release.deltaFileSize <= 0) {
        *why = QStringLiteral("a release has an impossible size");
        return std::nullopt;
    }
    // An entry takes at least 147 bytes, the fixed part and a name of one byte, so 1000 entries
    // need 147000 bytes still to be read. Checking this before reserve() keeps a false count from
    // asking for a huge allocation.
    if (entryCount == 0 || !in.has(qint64(entryCount) * (EntryFixedSize + 1))) {
        *why = QStringLiteral("a release has no entries or more than the file holds");
        return std::nullopt;
    }
    release.entries.reserve(int(entryCount));
    // previousEnd is where the data of the last entry ends in the package, deltaEnd where its
    // delta ends in the delta file.
    qint64 previousEnd = 0;
    qint64 deltaEnd = 0;
    for (quint32 i = 0; i < entryCount; ++i) {
        std::optional<DeltaEntry> entry = readEntry(in, why);
        if (!entry)
            return std::nullopt;
        const QString name = QString::fromUtf8(entry->name);
        // Gaps are allowed here, unlike between the deltas: the package may hold entries between
        // these that have no delta.
        if (entry->localHeaderOffset < previousEnd) {
            *why = QStringLiteral("the entry %1 overlaps the one before it or is out of order").arg(name);
            return std::nullopt;
        }
        previousEnd = entry->dataOffset + entry->compressedSize;
        if (previousEnd > directoryOffset) {
            *why = QStringLiteral("the entry %1 reaches beyond the package's entries").arg(name);
            return std::nullopt;
        }
        // Deltas of 100 and 50 bytes must have the offsets 0 and 100, and the check after the loop
        // then wants a delta file of exactly 150 bytes.
        if (entry->deltaOffset != deltaEnd) {
            *why = QStringLiteral("the delta of the entry %1 overlaps another or leaves a gap").arg(name);
            return std::nullopt;
        }
        deltaEnd += entry->deltaLength;
        if (deltaEnd > release.deltaFileSize) {
            *why = QStringLiteral("the delta of the entry %1 reaches beyond its file").arg(name);
            return std::nullopt;
        }
        release.entries.append(std::move(*entry));
    }
    if (deltaEnd != release.deltaFileSize) {
        *why = QStringLiteral("the deltas of a release do not cover its file");
        return std::nullopt;
    }
    return release;
}

// Orders hashes by their bytes, first byte first. Equal hashes are not before each other, which is
// what lets parse() refuse a release named twice with the same test that finds a wrong order.
bool hashBefore(const DeltaRelease::Hash &a, const DeltaRelease::Hash &b)
{
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

} // namespace

bool DeltaEntry::operator==(const DeltaEntry &other) const
{
    return name == other.name && method == other.method && crc32 == other.crc32
            && localHeaderOffset == other.localHeaderOffset && dataOffset == other.dataOffset
            && compressedSize == other.compressedSize && uncompressedSize == other.uncompressedSize
            && dataHash == other.dataHash && deflate == other.deflate && previousMethod == other.previousMethod
            && previousCrc32 == other.previousCrc32 && previousCompressedSize == other.previousCompressedSize
            && previousUncompressedSize == other.previousUncompressedSize && deltaOffset == other.deltaOffset
            && deltaLength == other.deltaLength && deltaHash == other.deltaHash;
}

QString DeltaRelease::fileSuffix() const
{
    // 16 bytes become 32 hexadecimal digits, so the suffix is 38 characters long.
    const QByteArray id(reinterpret_cast<const char *>(previousDirectoryHash.data()), FileIdBytes);
    return QStringLiteral(".from-") + QString::fromLatin1(id.toHex());
}

bool DeltaRelease::operator==(const DeltaRelease &other) const
{
    return previousSize == other.previousSize && previousDirectoryOffset == other.previousDirectoryOffset
            && previousDirectoryHash == other.previousDirectoryHash && deltaFileSize == other.deltaFileSize
            && entries == other.entries;
}

bool DeltaIndex::operator==(const DeltaIndex &other) const
{
    return packageSize == other.packageSize && packageHash == other.packageHash
            && directoryOffset == other.directoryOffset && directoryHash == other.directoryHash
            && releases == other.releases;
}

// An earlier entry within MaximumDictionarySize gives the range [0, previousSize), whatever the
// frame. An empty range means there is no dictionary, as when either size is zero.
ByteRange DeltaIndex::frameDictionary(qint64 previousSize, qint64 newSize, qint64 frameStart, qint64 frameSize)
{
    const qint64 size = qMin(previousSize, MaximumDictionarySize);
    if (size <= 0 || newSize <= 0)
        return { 0, 0 };
    // Sizes of a patched entry stay below 2^31: the product fits.
    const qint64 place = frameStart * previousSize / newSize;
    // Half of what the dictionary has beyond the frame goes before the place, and the window is
    // then pushed back inside the previous bytes. From 100 MiB to 200 MiB, a 16 MiB frame at 100
    // MiB has its place at 50 MiB, so the window starts at 50 - (64 - 16) / 2 = 26 and ends at 90
    // MiB. A frame at 0 would start at -24 and is moved to 0; one at 184 MiB would start at 68 and
    // is moved to 36.
    const qint64 begin = qBound<qint64>(0, place - (size - qMin(frameSize, size)) / 2, previousSize - size);
    return { begin, begin + size };
}

void DeltaIndex::sortReleases()
{
    std::sort(releases.begin(), releases.end(), [](const DeltaRelease &a, const DeltaRelease &b) {
        return hashBefore(a.previousDirectoryHash, b.previousDirectoryHash);
    });
}

QByteArray DeltaIndex::serialize() const
{
    QByteArray out;
    FieldWriter w(out);
    w.raw(Magic, sizeof Magic);
    w.u16(FormatVersion);
    w.u16(HashSize);
    w.u32(quint32(releases.size()));
    w.u64(packageSize);
    w.hash(packageHash);
    w.u64(directoryOffset);
    w.hash(directoryHash);
    for (const DeltaRelease &release : releases) {
        w.u64(release.previousSize);
        w.u64(release.previousDirectoryOffset);
        w.hash(release.previousDirectoryHash);
        w.u64(release.deltaFileSize);
        w.u32(quint32(release.entries.size()));
        for (const DeltaEntry &entry : release.entries)
            writeEntry(w, entry);
    }
    // The hash is computed before it is appended, so it covers every byte written so far and not
    // itself. Nothing may be written after it.
    w.hash(ChunkIndex::hash(out));
    return out;
}

std::optional<DeltaIndex> DeltaIndex::parse(const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<DeltaIndex> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    std::optional<FieldReader> opened = Format.open(bytes, error);
    if (!opened)
        return std::nullopt;
    FieldReader &in = *opened;
    const quint32 releaseCount = in.u32();
    DeltaIndex index;
    index.packageSize = in.u64();
    index.packageHash = in.hash<PackageHashSize>();
    index.directoryOffset = in.u64();
    index.directoryHash = in.hash<HashSize>();
    if (index.packageSize < 0 || index.directoryOffset < 0 || index.directoryOffset > index.packageSize)
        return fail(QStringLiteral("the delta description places the directory outside the package"));
    // The same guard as for entries, with 60 bytes as the least a release can take; it has to come
    // before reserve().
    if (releaseCount == 0 || !in.has(qint64(releaseCount) * ReleaseFixedSize))
        return fail(QStringLiteral("the delta description names no releases or more than it holds"));

    index.releases.reserve(int(releaseCount));
    for (quint32 i = 0; i < releaseCount; ++i) {
        // The helpers write their reason without a null check, while error may be null, so they
        // get a string of their own.
        QString why;
        std::optional<DeltaRelease> release = readRelease(in, index.directoryOffset, &why);
        if (!release)
            return fail(why);
        // Strictly ascending, so two releases with the same directory hash are refused even when
        // their sizes differ.
        if (!index.releases.isEmpty()
                && !hashBefore(index.releases.constLast().previousDirectoryHash, release->previousDirectoryHash))
            return fail(QStringLiteral("the releases are out of order or named twice"));
        index.releases.append(std::move(*release));
    }
    if (in.left() != 0)
        return fail(QStringLiteral("the delta description has %1 bytes after its last release").arg(in.left()));
    return index;
}

std::optional<DeltaIndex> DeltaIndex::readFile(const QString &path, QString *error)
{
    const std::optional<QByteArray> bytes = Format.readFile(path, error);
    return bytes ? parse(*bytes, error) : std::nullopt;
}

bool DeltaIndex::describesPackage(qint64 size, qint64 tailOffset, const QByteArray &tail) const
{
    // The cheap comparisons come first, so the tail is hashed only when the size and both lengths
    // agree.
    return size == packageSize && tailOffset == directoryOffset
            && tail.size() == size - tailOffset && ChunkIndex::hash(tail) == directoryHash;
}

// The pointer leads into releases and holds only until that vector is changed or the index is
// destroyed; it is null when no release matches on all three values.
const DeltaRelease *DeltaIndex::release(qint64 previousSize, qint64 previousDirectoryOffset,
                                        const Hash &previousDirectoryHash) const
{
    for (const DeltaRelease &candidate : releases) {
        if (candidate.previousSize == previousSize && candidate.previousDirectoryOffset == previousDirectoryOffset
                && candidate.previousDirectoryHash == previousDirectoryHash)
            return &candidate;
    }
    return nullptr;
}
