#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Writes ZIP archives byte by byte, including the malformed and unusual ones that
// ordinary archivers refuse to make: odd names, wrong sizes or CRCs, foreign methods,
// link and directory attributes. Every field that a test may want to falsify can be
// set per entry; the rest follows from the data.
struct RawZipEntry
{
    enum Method : quint16 { Stored = 0, Deflated = 8 };

    QByteArray name;
    QByteArray data;                        // the entry's content before compression
    quint16 method = Stored;                // any value; only 0 and 8 compress the data
    quint16 flags = 0;                      // general purpose bit flags
    quint8 hostSystem = 3;                  // upper byte of "version made by"
    quint32 externalAttributes = 0;
    QByteArray extraField;                  // the same in the local header and the directory
    QDateTime modified = QDateTime(QDate(2021, 6, 15), QTime(10, 20, 30));
    std::optional<quint32> crc;             // overrides the CRC-32 of data
    std::optional<quint32> uncompressedSize;
    std::optional<QByteArray> storedBytes;  // overrides the compressed form of data

    static RawZipEntry file(const QByteArray &name, const QByteArray &data,
                            Method method = Stored);
    static RawZipEntry directory(const QByteArray &name);
    static RawZipEntry unixSymlink(const QByteArray &name, const QByteArray &target,
                                   quint8 hostSystem = 3);

    // General purpose flag bit 11: the name (and comment) are UTF-8.
    static constexpr quint16 Utf8Flag = 0x0800;
};

// Where an entry lies in the archive: from its local header to the next entry's local
// header, or to the central directory for the last one.
struct RawZipSpan
{
    QByteArray name;
    qint64 begin = 0;
    qint64 end = 0;
};

class RawZipWriter
{
public:
    void add(const RawZipEntry &entry);
    QByteArray archive() const;
    // The entries' spans in the archive that archive() returns, in the order added.
    QList<RawZipSpan> spans() const;
    bool writeTo(const QString &path) const;

    // One extra field: its id, its size and its data.
    static QByteArray extraField(quint16 id, const QByteArray &data);
    // Info-ZIP's Unicode path field (0x7075) for an entry stored as storedName: its version,
    // the CRC-32 of the stored name (or another one) and the name in UTF-8.
    static QByteArray unicodePathField(const QByteArray &storedName, const QByteArray &utf8Name,
                                       quint8 version = 1, std::optional<quint32> nameCrc = {});

    // Raw Deflate data (no zlib header or trailer), as ZIP entries store it.
    static QByteArray deflate(const QByteArray &data);
    static quint32 crc32(const QByteArray &data);

private:
    QByteArray write(QList<RawZipSpan> *spans) const;

    QList<RawZipEntry> m_entries;
};
