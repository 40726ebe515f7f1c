#pragma once

#include <QByteArray>

#include <cstddef>

class QIODevice;

// Cuts bytes at content-defined boundaries, with a rolling gear hash and normalised chunk
// sizes in the manner of FastCDC: a boundary depends only on the bytes just before it, so an
// insertion or deletion moves the boundaries next to it and no others. The publishing tool and
// the updater cut the same bytes the same way; any change to the table or the constants
// changes every boundary and makes every chunk of earlier releases useless.
class ContentChunker
{
public:
    static constexpr std::size_t MinimumSize = 16 * 1024;
    static constexpr std::size_t AverageSize = 64 * 1024;
    static constexpr std::size_t MaximumSize = 256 * 1024;

    // The length of the chunk that starts at data. size is either everything that is left of
    // the stream or at least MaximumSize bytes; the result is at most size, and below
    // MinimumSize only for the last chunk.
    static std::size_t cut(const unsigned char *data, std::size_t size);
};

// Hands out the chunks of length bytes read from a device, in order, holding no more than
// twice the largest chunk in memory.
class ChunkReader
{
public:
    ChunkReader(QIODevice &device, qint64 length);

    // The next chunk, valid until the following call; false at the end of the bytes and when
    // the device fails (then failed() is true).
    bool next(const char **data, qint64 *size);
    bool failed() const { return readError; }

private:
    bool fill();

    QIODevice &device;
    qint64 remaining;
    QByteArray buffer;
    qint64 begin = 0;
    qint64 end = 0;
    bool readError = false;
};
