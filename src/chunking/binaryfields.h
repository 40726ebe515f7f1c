#pragma once

#include <QByteArray>
#include <QtEndian>

#include <array>
#include <cstring>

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
