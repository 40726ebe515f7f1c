#include "chunkindex.h"

#include <QFile>
#include <QtEndian>

#include <sodium.h>

#include <cstring>

namespace {

constexpr char Magic[8] = { 'T', 'O', 'L', 'V', 'A', 'I', 'D', 'X' };
constexpr int HashSize = 32;
constexpr int PackageHashSize = 64;
constexpr int HeaderSize = 8 + 2 + 2 + 4 + 8 + PackageHashSize + 8 + HashSize;
constexpr int EntryFixedSize = 2 + 2 + 4 + 8 + 8 + 8 + 8 + 4;
constexpr int ChunkSize = 8 + 4 + 4 + HashSize;
constexpr int LocalHeaderFixedSize = 30;
// Offsets and sizes beyond this are nonsense for a package, and keep every sum far from
// overflowing.
constexpr qint64 MaximumPosition = qint64(1) << 50;

class Writer
{
public:
    explicit Writer(QByteArray &out) : out(out) {}
    void u16(quint16 v) { put<quint16>(v); }
    void u32(quint32 v) { put<quint32>(v); }
    void u64(qint64 v) { put<quint64>(quint64(v)); }
    void raw(const char *data, int size) { out.append(data, size); }
    template<std::size_t N>
    void hash(const std::array<unsigned char, N> &h) { raw(reinterpret_cast<const char *>(h.data()), int(N)); }

private:
    template<typename T>
    void put(T v)
    {
        char bytes[sizeof(T)];
        qToLittleEndian(v, bytes);
        out.append(bytes, int(sizeof(T)));
    }
    QByteArray &out;
};

class Reader
{
public:
    Reader(const QByteArray &in, int end) : in(in), end(end) {}
    bool has(qint64 count) const { return count >= 0 && count <= qint64(end - pos); }
    qint64 left() const { return end - pos; }
    quint16 u16() { return get<quint16>(); }
    quint32 u32() { return get<quint32>(); }
    qint64 u64()
    {
        const quint64 v = get<quint64>();
        return v > quint64(MaximumPosition) ? -1 : qint64(v);
    }
    QByteArray raw(int size)
    {
        const QByteArray bytes = in.mid(pos, size);
        pos += size;
        return bytes;
    }
    template<typename H = ChunkIndex::Hash>
    H hash()
    {
        H h;
        std::memcpy(h.data(), in.constData() + pos, h.size());
        pos += int(h.size());
        return h;
    }

private:
    template<typename T>
    T get()
    {
        const T v = qFromLittleEndian<T>(in.constData() + pos);
        pos += int(sizeof(T));
        return v;
    }
    const QByteArray &in;
    int end;
    int pos = 0;
};

std::optional<IndexedEntry> readEntry(Reader &in, QString *why)
{
    if (!in.has(EntryFixedSize)) {
        *why = QStringLiteral("it ends inside an entry");
        return std::nullopt;
    }
    IndexedEntry entry;
    const quint16 nameLength = in.u16();
    entry.method = in.u16();
    entry.crc32 = in.u32();
    entry.localHeaderOffset = in.u64();
    entry.dataOffset = in.u64();
    entry.compressedSize = in.u64();
    entry.uncompressedSize = in.u64();
    const quint32 chunkCount = in.u32();
    if (nameLength == 0 || !in.has(nameLength)) {
        *why = QStringLiteral("an entry has no name or one longer than the file");
        return std::nullopt;
    }
    entry.name = in.raw(nameLength);
    const QString name = QString::fromUtf8(entry.name);
    if (entry.method != IndexedEntry::Stored && entry.method != IndexedEntry::Deflated) {
        *why = QStringLiteral("the entry %1 has the unknown method %2").arg(name).arg(entry.method);
        return std::nullopt;
    }
    if (entry.localHeaderOffset < 0 || entry.dataOffset < 0 || entry.compressedSize < 0
            || entry.uncompressedSize < 0) {
        *why = QStringLiteral("the entry %1 has an impossible offset or size").arg(name);
        return std::nullopt;
    }
    if (entry.dataOffset < entry.localHeaderOffset + LocalHeaderFixedSize + nameLength) {
        *why = QStringLiteral("the data of the entry %1 starts inside its local header").arg(name);
        return std::nullopt;
    }
    if (entry.method == IndexedEntry::Stored && entry.compressedSize != entry.uncompressedSize) {
        *why = QStringLiteral("the stored entry %1 has two sizes").arg(name);
        return std::nullopt;
    }
    if (chunkCount == 0 || !in.has(qint64(chunkCount) * ChunkSize)) {
        *why = QStringLiteral("the entry %1 has no chunks or more than the file holds").arg(name);
        return std::nullopt;
    }
    entry.chunks.reserve(int(chunkCount));
    qint64 position = entry.dataOffset;
    qint64 unpacked = 0;
    for (quint32 i = 0; i < chunkCount; ++i) {
        IndexedChunk chunk;
        chunk.offset = in.u64();
        chunk.length = in.u32();
        chunk.uncompressedLength = in.u32();
        chunk.hash = in.hash();
        if (chunk.offset != position) {
            *why = QStringLiteral("chunk %1 of the entry %2 overlaps another or leaves a gap").arg(i).arg(name);
            return std::nullopt;
        }
        if (chunk.length == 0 || chunk.uncompressedLength == 0
                || (entry.method == IndexedEntry::Stored && chunk.length != chunk.uncompressedLength)) {
            *why = QStringLiteral("chunk %1 of the entry %2 has an impossible length").arg(i).arg(name);
            return std::nullopt;
        }
        position += chunk.length;
        unpacked += chunk.uncompressedLength;
        if (position > entry.dataOffset + entry.compressedSize) {
            *why = QStringLiteral("chunk %1 of the entry %2 reaches beyond the entry's data").arg(i).arg(name);
            return std::nullopt;
        }
        entry.chunks.append(chunk);
    }
    if (position != entry.dataOffset + entry.compressedSize || unpacked != entry.uncompressedSize) {
        *why = QStringLiteral("the chunks of the entry %1 do not cover its data").arg(name);
        return std::nullopt;
    }
    return entry;
}

// Picks the fastest implementation for this processor; thread-safe, once per process.
void initializeSodium()
{
    static const bool initialized = sodium_init() >= 0;
    Q_UNUSED(initialized)
}

} // namespace

bool IndexedEntry::operator==(const IndexedEntry &other) const
{
    return name == other.name && method == other.method && crc32 == other.crc32
            && localHeaderOffset == other.localHeaderOffset && dataOffset == other.dataOffset
            && compressedSize == other.compressedSize && uncompressedSize == other.uncompressedSize
            && chunks == other.chunks;
}

bool ChunkIndex::operator==(const ChunkIndex &other) const
{
    return packageSize == other.packageSize && packageHash == other.packageHash
            && directoryOffset == other.directoryOffset && directoryHash == other.directoryHash
            && entries == other.entries;
}

ChunkIndex::Hash ChunkIndex::hash(const char *data, qint64 size)
{
    initializeSodium();
    Hash h;
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char *>(data),
                       static_cast<unsigned long long>(size), nullptr, 0);
    return h;
}

QByteArray ChunkIndex::serialize() const
{
    QByteArray out;
    Writer w(out);
    w.raw(Magic, sizeof Magic);
    w.u16(FormatVersion);
    w.u16(HashSize);
    w.u32(quint32(entries.size()));
    w.u64(packageSize);
    w.hash(packageHash);
    w.u64(directoryOffset);
    w.hash(directoryHash);
    for (const IndexedEntry &entry : entries) {
        w.u16(quint16(entry.name.size()));
        w.u16(entry.method);
        w.u32(entry.crc32);
        w.u64(entry.localHeaderOffset);
        w.u64(entry.dataOffset);
        w.u64(entry.compressedSize);
        w.u64(entry.uncompressedSize);
        w.u32(quint32(entry.chunks.size()));
        w.raw(entry.name.constData(), entry.name.size());
        for (const IndexedChunk &chunk : entry.chunks) {
            w.u64(chunk.offset);
            w.u32(quint32(chunk.length));
            w.u32(quint32(chunk.uncompressedLength));
            w.hash(chunk.hash);
        }
    }
    w.hash(hash(out));
    return out;
}

std::optional<ChunkIndex> ChunkIndex::parse(const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<ChunkIndex> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    if (bytes.size() > MaximumFileSize)
        return fail(QStringLiteral("the index is larger than %1 bytes").arg(MaximumFileSize));
    if (bytes.size() < HeaderSize + HashSize || std::memcmp(bytes.constData(), Magic, sizeof Magic) != 0)
        return fail(QStringLiteral("not a chunk index"));
    const int bodySize = bytes.size() - HashSize;
    const Hash sum = hash(bytes.constData(), bodySize);
    if (std::memcmp(sum.data(), bytes.constData() + bodySize, HashSize) != 0)
        return fail(QStringLiteral("the index is damaged (its checksum does not match)"));

    Reader in(bytes, bodySize);
    in.raw(sizeof Magic);
    const quint16 version = in.u16();
    if (version != FormatVersion)
        return fail(QStringLiteral("the index has format version %1; this program reads version %2").arg(version).arg(FormatVersion));
    if (in.u16() != HashSize)
        return fail(QStringLiteral("the index uses an unknown hash size"));
    const quint32 entryCount = in.u32();
    ChunkIndex index;
    index.packageSize = in.u64();
    index.packageHash = in.hash<ChunkIndex::PackageHash>();
    index.directoryOffset = in.u64();
    index.directoryHash = in.hash();
    if (index.packageSize < 0 || index.directoryOffset < 0 || index.directoryOffset > index.packageSize)
        return fail(QStringLiteral("the index places the directory outside the package"));
    if (!in.has(qint64(entryCount) * (EntryFixedSize + 1 + ChunkSize)))
        return fail(QStringLiteral("the index names more entries than it holds"));

    index.entries.reserve(int(entryCount));
    qint64 previousEnd = 0;
    for (quint32 i = 0; i < entryCount; ++i) {
        QString why;
        std::optional<IndexedEntry> entry = readEntry(in, &why);
        if (!entry)
            return fail(why);
        if (entry->localHeaderOffset < previousEnd)
            return fail(QStringLiteral("the entry %1 overlaps the one before it or is out of order").arg(QString::fromUtf8(entry->name)));
        previousEnd = entry->dataOffset + entry->compressedSize;
        if (previousEnd > index.directoryOffset)
            return fail(QStringLiteral("the entry %1 reaches beyond the package's entries").arg(QString::fromUtf8(entry->name)));
        index.entries.append(std::move(*entry));
    }
    if (in.left() != 0)
        return fail(QStringLiteral("the index has %1 bytes after its last entry").arg(in.left()));
    return index;
}

std::optional<ChunkIndex> ChunkIndex::readFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    if (file.size() > MaximumFileSize) {
        if (error)
            *error = QStringLiteral("the index is larger than %1 bytes").arg(MaximumFileSize);
        return std::nullopt;
    }
    return parse(file.read(MaximumFileSize + 1), error);
}

bool ChunkIndex::describesPackage(qint64 size, qint64 tailOffset, const QByteArray &tail) const
{
    return size == packageSize && tailOffset == directoryOffset
            && tail.size() == size - tailOffset && hash(tail) == directoryHash;
}

bool ChunkIndex::describesPackageFile(QIODevice &package) const
{
    if (package.size() != packageSize || directoryOffset >= packageSize || !package.seek(directoryOffset))
        return false;
    initializeSodium();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, HashSize);
    constexpr qint64 PieceSize = 1024 * 1024;
    qint64 left = packageSize - directoryOffset;
    while (left > 0) {
        const QByteArray piece = package.read(qMin(left, PieceSize));
        if (piece.isEmpty())
            return false;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(piece.constData()), quint64(piece.size()));
        left -= piece.size();
    }
    Hash read;
    crypto_generichash_final(&state, read.data(), read.size());
    return read == directoryHash;
}

const IndexedEntry *ChunkIndex::entry(const QByteArray &name) const
{
    for (const IndexedEntry &candidate : entries) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

qint64 ChunkIndex::chunkCount() const
{
    qint64 count = 0;
    for (const IndexedEntry &entry : entries)
        count += entry.chunks.size();
    return count;
}
