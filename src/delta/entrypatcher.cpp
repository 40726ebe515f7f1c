#include "entrypatcher.h"

#include "deltaindex.h"
#include "residentpages.h"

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
        // One frame at a time, its pieces deflated on the threads: a frame holds a few hundred
        // pieces, an entry few frames, and only one frame's bytes are held at once. Behind it
        // go the frame's delta bytes and the previous bytes no later frame's dictionary reaches,
        // so that what stays resident of the two mappings is about one dictionary.
        const QVector<qint64> stillNeeded = previousBytesStillNeeded();
        qint64 released = 0;
        DecompressionContext decompression;
        QByteArray buffer;
        for (int i = 0; i < frames.size() && !stopped(); ++i) {
            const Frame &frame = frames[i];
            if (decompress(frame, decompression.context, buffer))
                makePieces(frame, buffer, threads);
            releaseResidentPages(job.delta + frame.offset, frame.size);
            if (stillNeeded[i] > released) {
                releaseResidentPages(job.previous + released, stillNeeded[i] - released);
                released = stillNeeded[i];
            }
        }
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

    // For each frame to make: where the previous bytes begin that a frame after it still reads
    // (the previous entry's end after the last).
    QVector<qint64> previousBytesStillNeeded() const
    {
        QVector<qint64> needed(frames.size());
        qint64 from = job.previousSize;
        for (int i = frames.size() - 1; i >= 0; --i) {
            needed[i] = from;
            const Frame &frame = frames[i];
            from = qMin(from, DeltaIndex::frameDictionary(job.previousSize, entrySize, frame.start, frame.contentSize).begin);
        }
        return needed;
    }

    bool decompress(const Frame &frame, ZSTD_DCtx *context, QByteArray &buffer)
    {
        if (!context) {
            failFrame(frame, QStringLiteral("zstd cannot be initialized"));
            return false;
        }
        buffer.resize(int(frame.contentSize));
        const ByteRange dictionary = DeltaIndex::frameDictionary(job.previousSize, entrySize, frame.start, frame.contentSize);
        ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
        const size_t made = ZSTD_isError(ZSTD_DCtx_refPrefix(context, job.previous + dictionary.begin, size_t(dictionary.length())))
                ? size_t(-1)
                : ZSTD_decompressDCtx(context, buffer.data(), size_t(buffer.size()), job.delta + frame.offset, size_t(frame.size));
        if (ZSTD_isError(made) || qint64(made) != frame.contentSize) {
            failFrame(frame, QStringLiteral("a frame of the delta does not decompress"));
            return false;
        }
        return true;
    }

    // The wanted pieces of a decompressed frame, each taken by the next free thread.
    void makePieces(const Frame &frame, const QByteArray &buffer, int threads)
    {
        std::vector<std::pair<int, qint64>> wanted; // the piece, where it starts in the frame
        qint64 at = 0;
        for (int index = frame.firstPiece; index < frame.firstPiece + frame.pieceCount; ++index) {
            if (states[index] == PieceState::Wanted)
                wanted.emplace_back(index, at);
            at += job.pieces[index].uncompressedLength;
        }
        std::atomic_int next{ 0 };
        const auto work = [&] {
            PieceDeflater deflater(job.deflate);
            QByteArray piece;
            for (int i = next++; i < int(wanted.size()) && !stopped(); i = next++)
                makePiece(wanted[i].first, buffer.constData() + wanted[i].second, deflater, piece);
        };
        std::vector<std::thread> workers;
        for (int i = 1; i < qMin(threads, int(wanted.size())); ++i)
            workers.emplace_back(work);
        work();
        for (std::thread &worker : workers)
            worker.join();
    }

    void makePiece(int index, const char *bytes, PieceDeflater &deflater, QByteArray &piece)
    {
        const IndexedChunk &expected = job.pieces[index];
        if (job.method == IndexedEntry::Stored) {
            piece = QByteArray::fromRawData(bytes, int(expected.uncompressedLength));
        } else if (!deflater.deflatePiece(bytes, expected.uncompressedLength, index == job.pieces.size() - 1, &piece)) {
            return fail(index, QStringLiteral("zlib failed to deflate a piece"));
        }
        if (piece.size() != expected.length || ChunkIndex::hash(piece) != expected.hash)
            return fail(index, QStringLiteral("a piece made from the delta is not the package's"));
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
    std::vector<PieceState> states; // each element written by the one thread that makes its piece
    QVector<Frame> frames;      // those with a wanted piece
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
