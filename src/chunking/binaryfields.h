#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <array>
#include <cstring>
#include <optional>

// Little-endian fields of the binary files published beside a package (the chunk index, the
// delta description): a writer that appends them, and a reader that the parsers guard with
// has() before every read.
class FieldWriter
{
public:
    explicit FieldWriter(QByteArray &out) : out(out) {}
    void u8(quint8 v) { put<quint8>(v); }
    void u16(quint16 v) { put<quint16>(v); }
    void u32(quint32 v) { put<quint32>(v); }
    void u64(qint64 v) { put<quint64>(quint64(v)); }
    void raw(const char *data, int size) { out.append(data, size); }
    void raw(const QByteArray &bytes) { out.append(bytes); }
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

class FieldReader
{
public:
    // Offsets and sizes beyond this are nonsense for a package, and keep every sum far from
    // overflowing: u64() reads them as -1.
    static constexpr qint64 MaximumPosition = qint64(1) << 50;

    FieldReader(const QByteArray &in, int end) : in(in), end(end) {}
    bool has(qint64 count) const { return count >= 0 && count <= qint64(end - pos); }
    qint64 left() const { return end - pos; }
    quint8 u8() { return get<quint8>(); }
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
    template<std::size_t N>
    std::array<unsigned char, N> hash()
    {
        std::array<unsigned char, N> h;
        std::memcpy(h.data(), in.constData() + pos, N);
        pos += int(N);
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

// What every binary file beside a package begins and ends with: a magic of 8 bytes, a version
// (2), the size of its hashes (2: 32), and a BLAKE2b-256 checksum of everything before it. The
// reasons a file is refused for name it as the format does ("not a chunk index", "the index is
// damaged").
struct PublishedFormat
{
    const char *magic;
    quint16 version;
    qint64 maximumSize;
    int headerSize;    // the fixed part, magic included
    const char *kind;  // what a file of another kind is not
    const char *name;  // what the reasons call a file of this kind

    // A reader of the body (everything before the checksum), past the magic, the version and
    // the hash size, once they and the checksum are right and the file is within its bound;
    // nothing, with the reason in error, otherwise.
    std::optional<FieldReader> open(const QByteArray &bytes, QString *error) const;
    // The whole file, refused by its size before it is read; nothing with the reason.
    std::optional<QByteArray> readFile(const QString &path, QString *error) const;
};
