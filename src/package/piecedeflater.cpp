#include "piecedeflater.h"

#include <climits>

bool DeflateParameters::isValid() const
{
    return level >= 0 && level <= 9 && strategy >= Z_DEFAULT_STRATEGY && strategy <= Z_FIXED
            && windowBits >= -MAX_WBITS && windowBits <= -9 && memLevel >= 1 && memLevel <= MAX_MEM_LEVEL;
}

PieceDeflater::PieceDeflater(const DeflateParameters &parameters)
{
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    ready = parameters.isValid()
            && deflateInit2(&stream, parameters.level, Z_DEFLATED, parameters.windowBits, parameters.memLevel,
                            parameters.strategy) == Z_OK;
}

PieceDeflater::~PieceDeflater()
{
    if (ready)
        deflateEnd(&stream);
}

bool PieceDeflater::deflatePiece(const char *data, qint64 size, bool last, QByteArray *piece)
{
    if (!ready || size < 0 || size > qint64(INT_MAX / 2) || deflateReset(&stream) != Z_OK)
        return false;
    // Room for the worst case, the flush marker and the end of the stream.
    piece->resize(int(deflateBound(&stream, uLong(size)) + 16));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef *>(piece->data());
    stream.avail_out = uInt(piece->size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
    if ((last && result != Z_STREAM_END) || (!last && result != Z_OK) || stream.avail_in != 0)
        return false;
    piece->resize(piece->size() - int(stream.avail_out));
    return true;
}
