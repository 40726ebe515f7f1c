#include "entrypatcher.h"

#include "deltaindex.h"

#include <zstd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum class PieceState : char { Unwanted, Wanted, Written, Failed };

// One zstd frame of the delta and the pieces it makes.
struct Frame
{
    qint64 offset = 0;
    qint64 size = 0;
    qint64 contentSize = 0;
    qint64 start = 0; // of what it makes, in the entry's uncompressed bytes
    int firstPiece = 0;
    int pieceCount = 0;
};

struct DecompressionContext
{
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ~DecompressionContext() { ZSTD_freeDCtx(context); }
};

// The frames of the delta, each ending where a piece ends; an empty list and the reason when
// the delta does not divide into the entry's pieces that way.
QVector<Frame> framesOf(const EntryPatcher::Job &job, QString *why)
{
    QVector<Frame> frames;
    qint64 at = 0;
    qint64 made = 0;
    int piece = 0;
    while (at < job.deltaSize) {
        Frame frame;
        frame.offset = at;
        const size_t size = ZSTD_findFrameCompressedSize(job.delta + at, size_t(job.deltaSize - at));
        if (ZSTD_isError(size)) {
            *why = QStringLiteral("the delta is not a sequence of zstd frames");
            return {};
        }
        frame.size = qint64(size);
        const unsigned long long content = ZSTD_getFrameContentSize(job.delta + at, size);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR
                || content > quint64(DeltaIndex::MaximumFrameContentSize)) {
            *why = QStringLiteral("a frame of the delta names no size or one above %1 bytes")
                           .arg(DeltaIndex::MaximumFrameContentSize);
            return {};
        }
        frame.contentSize = qint64(content);
        frame.start = made;
        made += frame.contentSize;
        frame.firstPiece = piece;
        qint64 covered = 0;
        while (covered < frame.contentSize && piece < job.pieces.size())
            covered += job.pieces[piece++].uncompressedLength;
        frame.pieceCount = piece - frame.firstPiece;
        if (covered != frame.contentSize || frame.pieceCount == 0) {
            *why = QStringLiteral("a frame of the delta does not end where a piece ends");
            return {};
        }
        frames.append(frame);
        at += frame.size;
    }
    if (piece != job.pieces.size()) {
        *why = QStringLiteral("the delta makes less than the entry");
        return {};
    }
    return frames;
}

class Patching
{
public:
    // Sizes above this would overflow the dictionary's place (and are far beyond what a delta
    // is published for).
    static constexpr qint64 MaximumSize = qint64(1) << 31;

    Patching(const EntryPatcher::Job &job, const EntryPatcher::Writer &write, const std::atomic_bool *cancel)
        : job(job), write(write), cancel(cancel), states(size_t(job.pieces.size()), PieceState::Unwanted)
    {
        for (int piece : job.wanted) {
            if (piece >= 0 && size_t(piece) < states.size())
                states[piece] = PieceState::Wanted;
        }
    }

    void run(int threads)
    {
        for (const IndexedChunk &piece : job.pieces)
            entrySize += piece.uncompressedLength;
        if (job.previousSize > MaximumSize || entrySize > MaximumSize) {
            failRemaining(QStringLiteral("the entry is too large to patch"));
            return;
        }
        QString why;
        const QVector<Frame> all = framesOf(job, &why);
        if (all.isEmpty()) {
            failRemaining(why.isEmpty() ? QStringLiteral("the delta is empty") : why);
            return;
        }
        for (const Frame &frame : all) {
            for (int piece = frame.firstPiece; piece < frame.firstPiece + frame.pieceCount; ++piece) {
                if (states[piece] == PieceState::Wanted) {
                    frames.append(frame);
                    break;
                }
            }
        }
        const int count = qBound(1, threads, qMax(1, int(frames.size())));
        std::vector<std::thread> workers;
        for (int i = 1; i < count; ++i)
            workers.emplace_back([this] { work(); });
        work();
        for (std::thread &worker : workers)
            worker.join();
        failRemaining(stopped() ? QStringLiteral("stopped") : QStringLiteral("not made"));
    }

    EntryPatcher::Result result() const
    {
        EntryPatcher::Result r = outcome;
        for (int piece = 0; piece < int(states.size()); ++piece) {
            if (states[piece] == PieceState::Written)
                r.written.append(piece);
            else if (states[piece] == PieceState::Failed)
                r.failed.append(piece);
        }
        return r;
    }

private:
    bool stopped() const { return halted || (cancel && *cancel); }

    void work()
    {
        DecompressionContext decompression;
        PieceDeflater deflater(job.deflate);
        QByteArray buffer;
        QByteArray piece;
        while (!stopped()) {
            const int next = nextFrame++;
            if (next >= frames.size())
                return;
            patchFrame(frames[next], decompression.context, deflater, buffer, piece);
        }
    }

    void patchFrame(const Frame &frame, ZSTD_DCtx *context, PieceDeflater &deflater, QByteArray &buffer, QByteArray &piece)
    {
        if (!context || (job.method != IndexedEntry::Stored && !deflater.isReady()))
            return failFrame(frame, QStringLiteral("zstd or zlib cannot be initialized"));
        buffer.resize(int(frame.contentSize));
        const ByteRange dictionary = DeltaIndex::frameDictionary(job.previousSize, entrySize, frame.start, frame.contentSize);
        ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
        const size_t made = ZSTD_isError(ZSTD_DCtx_refPrefix(context, job.previous + dictionary.begin, size_t(dictionary.length())))
                ? size_t(-1)
                : ZSTD_decompressDCtx(context, buffer.data(), size_t(buffer.size()), job.delta + frame.offset, size_t(frame.size));
        if (ZSTD_isError(made) || qint64(made) != frame.contentSize)
            return failFrame(frame, QStringLiteral("a frame of the delta does not decompress"));

        qint64 at = 0;
        for (int index = frame.firstPiece; index < frame.firstPiece + frame.pieceCount && !stopped(); ++index) {
            const IndexedChunk &expected = job.pieces[index];
            const char *bytes = buffer.constData() + at;
            at += expected.uncompressedLength;
            if (states[index] != PieceState::Wanted)
                continue;
            if (job.method == IndexedEntry::Stored) {
                piece = QByteArray::fromRawData(bytes, int(expected.uncompressedLength));
            } else if (!deflater.deflatePiece(bytes, expected.uncompressedLength, index == job.pieces.size() - 1, &piece)) {
                fail(index, QStringLiteral("zlib failed to deflate a piece"));
                continue;
            }
            if (piece.size() != expected.length || ChunkIndex::hash(piece) != expected.hash) {
                fail(index, QStringLiteral("a piece made from the delta is not the package's"));
                continue;
            }
            std::lock_guard<std::mutex> lock(writing);
            if (halted)
                return;
            if (!write(expected.offset, piece)) {
                outcome.writeFailed = true;
                halted = true;
                return;
            }
            states[index] = PieceState::Written;
        }
    }

    void failFrame(const Frame &frame, const QString &why)
    {
        for (int index = frame.firstPiece; index < frame.firstPiece + frame.pieceCount; ++index) {
            if (states[index] == PieceState::Wanted)
                fail(index, why);
        }
    }

    void fail(int index, const QString &why)
    {
        std::lock_guard<std::mutex> lock(failing);
        states[index] = PieceState::Failed;
        if (outcome.firstFailure.isEmpty())
            outcome.firstFailure = why;
    }

    void failRemaining(const QString &why)
    {
        for (int index = 0; index < int(states.size()); ++index) {
            if (states[index] == PieceState::Wanted)
                fail(index, why);
        }
    }

    const EntryPatcher::Job &job;
    const EntryPatcher::Writer &write;
    const std::atomic_bool *cancel;
    qint64 entrySize = 0;
    std::vector<PieceState> states; // each element written by the one thread whose frame holds it
    QVector<Frame> frames;      // those with a wanted piece
    std::atomic_int nextFrame{ 0 };
    std::atomic_bool halted{ false };
    std::mutex writing;
    std::mutex failing;
    EntryPatcher::Result outcome;
};

} // namespace

EntryPatcher::Result EntryPatcher::apply(const Job &job, const Writer &write, int threads, const std::atomic_bool *cancel)
{
    Patching patching(job, write, cancel);
    patching.run(threads);
    return patching.result();
}
