#pragma once

#include "chunking/chunkindex.h"
#include "package/piecedeflater.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

class QFile;

// Writes a ZIP package that depends only on the files' names, contents and executable bits:
// entries in the order they are added, every entry dated 1980-01-01 00:00, no extra fields.
// Each file is stored, or deflated when that saves more than a few per cent. Files from
// ChunkingThreshold on are cut into content-defined chunks: a stored file's chunks are its
// bytes, a deflated file is deflated in pieces that each start afresh and end on a full flush,
// so that a piece's bytes depend only on its chunk while the entry stays one ordinary deflate
// stream. The chunks of such entries go into the package's chunk index.
class PackageWriter
{
public:
    static constexpr qint64 ChunkingThreshold = 1024 * 1024;
    // A file is deflated only when that makes it smaller by more than this share.
    static constexpr double MinimumSaving = 0.03;
    // Offsets and sizes of this ZIP format end below 4 GiB.
    static constexpr qint64 MaximumPosition = 0xffffffffLL;
    static constexpr int MaximumEntries = 0xffff;

    // What every deflated entry is deflated with, recorded beside the deltas.
    static DeflateParameters deflateParameters() { return DeflateParameters(); }

    // Reports the bytes of the added files read so far.
    using Progress = std::function<void(qint64 bytesRead)>;

    explicit PackageWriter(QFile &package);

    void setProgress(Progress callback) { progress = std::move(callback); }

    // name is the entry's path with forward slashes; a folder's name ends in a slash.
    bool addFolder(const QByteArray &name);
    bool addFile(const QByteArray &name, const QString &path, bool executable);
    // Writes the central directory and the end record.
    bool finish();

    QString errorString() const { return error; }
    // Whether the failure was reading an added file rather than writing the package.
    bool sourceFailed() const { return failedOnSource; }
    // The chunk index of what was written; the package's size and hashes are the caller's
    // to fill in (they need the finished file).
    const QVector<IndexedEntry> &chunkedEntries() const { return chunked; }
    qint64 directoryOffset() const { return centralOffset; }

private:
    struct Entry
    {
        QByteArray name;
        quint16 method = 0;
        quint32 crc32 = 0;
        qint64 compressedSize = 0;
        qint64 uncompressedSize = 0;
        qint64 localHeaderOffset = 0;
        quint32 externalAttributes = 0;
    };

    bool writeEntry(Entry &entry, QFile &source, qint64 size);
    bool writeSmall(Entry &entry, QFile &source, qint64 size);
    bool writeChunked(Entry &entry, QFile &source, qint64 size, bool deflate, IndexedEntry &indexed);
    bool looksCompressible(QFile &source, qint64 size);
    bool writeLocalHeader(const Entry &entry);
    bool write(const QByteArray &bytes);
    bool seekTo(qint64 position);
    bool fail(const QString &reason);
    bool failSource(const QString &reason);
    void reportRead(qint64 bytes);

    QFile &out;
    QVector<Entry> entries;
    QVector<IndexedEntry> chunked;
    qint64 centralOffset = 0;
    qint64 bytesRead = 0;
    Progress progress;
    QString error;
    bool failedOnSource = false;
};
