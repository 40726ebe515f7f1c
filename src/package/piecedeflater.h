#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <zlib.h>

// The parameters zlib deflates an entry's pieces with. The publishing tool records them beside
// its deltas, so that an updater deflates a patched entry's pieces exactly as the tool did.
struct DeflateParameters
{
    int level = 6;
    int strategy = Z_DEFAULT_STRATEGY;
    int windowBits = -MAX_WBITS; // negative: a raw deflate stream, as a ZIP entry holds
    int memLevel = 8;

    // The values zlib takes (a raw stream of 9 to 15 window bits).
    bool isValid() const;
    bool operator==(const DeflateParameters &other) const
    {
        return level == other.level && strategy == other.strategy && windowBits == other.windowBits
                && memLevel == other.memLevel;
    }
};

// A raw deflate stream whose output for a piece depends on that piece alone: every piece starts
// from a reset state and ends on a full flush (the last one on the end of the stream), so the
// pieces of an entry, laid end to end, are one ordinary deflate stream.
class PieceDeflater
{
public:
    explicit PieceDeflater(const DeflateParameters &parameters = DeflateParameters());
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater &) = delete;
    PieceDeflater &operator=(const PieceDeflater &) = delete;

    bool isReady() const { return ready; }

    // Deflates size bytes at data into *piece; false when zlib fails.
    bool deflatePiece(const char *data, qint64 size, bool last, QByteArray *piece);

private:
    z_stream stream {};
    bool ready = false;
};
