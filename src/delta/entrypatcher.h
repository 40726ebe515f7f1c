#pragma once

#include "chunking/chunkindex.h"
#include "package/piecedeflater.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

// Makes pieces of a new entry from the previous entry's uncompressed bytes and a delta: one frame
// of the delta at a time is decompressed, with the stretch of the previous bytes it names as its
// dictionary, into one buffer (at most DeltaIndex::MaximumFrameContentSize), and each wanted
// piece in it is deflated again as the publishing tool deflated it (a fresh state, a full flush
// at its end) or, for a stored entry, taken as it comes out. A piece leaves only once its length and hash are those
// the chunk index names; every other wanted piece is reported as failed, for the caller to fetch.
// Frames without a wanted piece are not decompressed.
class EntryPatcher
{
public:
    struct Job
    {
        const uchar *previous = nullptr;
        qint64 previousSize = 0;
        const uchar *delta = nullptr;
        qint64 deltaSize = 0;
        quint16 method = IndexedEntry::Stored;
        DeflateParameters deflate;
        QVector<IndexedChunk> pieces; // all pieces of the entry, in order
        QVector<int> wanted;          // indexes into pieces, ascending
    };

    // Writes a proven piece at its offset in the package; called from the patching threads, one
    // at a time, with bytes that are valid during the call only. False stops the patching.
    using Writer = std::function<bool(qint64 offset, const QByteArray &bytes)>;

    struct Result
    {
        QVector<int> written; // indexes into pieces
        QVector<int> failed;
        QString firstFailure; // why the first failed piece failed
        bool writeFailed = false;
    };

    // threads: how many pieces are deflated at once. cancel, when set, is checked between pieces.
    static Result apply(const Job &job, const Writer &write, int threads = 1,
                        const std::atomic_bool *cancel = nullptr);
};
