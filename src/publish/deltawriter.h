#pragma once

#include "delta/deltaindex.h"
#include "package/piecedeflater.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <limits>
#include <optional>

class PlannedUpdate;

// Writes the deltas from an earlier release to the package just written: for each entry the
// update would fetch pieces of, at least MinimumEntrySize and at most the updater's bound, a
// zstd delta from the earlier entry's uncompressed bytes to the new ones, kept when it costs at
// most MaximumShareOfChunks of those pieces. Each frame of a delta makes whole pieces of the
// entry (at most DeltaIndex::MaximumFrameContentSize bytes), with its dictionary the stretch of
// the earlier bytes DeltaIndex::frameDictionary names, long-distance matching and a window that
// covers both. Frames are compressed each on its own, those of several entries at once, so the
// bytes do not depend on the threads.
class DeltaWriter
{
public:
    static constexpr qint64 MinimumEntrySize = 64 * 1024;
    static constexpr double MaximumShareOfChunks = 0.75;
    static constexpr int CompressionLevel = 19;
    // The entries whose deltas are made at once, at most: their bytes before and after, and
    // how many.
    static constexpr qint64 MaximumBatchBytes = 1024 * 1024 * 1024;
    static constexpr int MaximumBatchEntries = 64;

    // The new package's entries are deflated with deflate.
    DeltaWriter(const PlannedUpdate &update, const QString &previousPackage, const QString &nextPackage,
                const DeflateParameters &deflate);

    // Frames compressed at once; each takes some 100 MB.
    void setThreads(int count) { threads = qMax(1, count); }
    // Reports the uncompressed bytes of the new entries looked at so far, and their total.
    void setProgress(std::function<void(qint64 done, qint64 total)> callback) { progress = std::move(callback); }

    // The delta that makes next from previous in frames of the sizes given (which add up to
    // nextSize), each with its dictionary as DeltaIndex::frameDictionary names it, compressed at
    // level on threads at once. Empty when the delta would be larger than limit; nothing when
    // zstd fails.
    static std::optional<QByteArray> encode(const uchar *previous, qint64 previousSize, const uchar *next, qint64 nextSize,
                                            const QVector<qint64> &frameSizes, int level, int threads,
                                            qint64 limit = std::numeric_limits<qint64>::max());
    // The same for several entries at once, all their frames on the threads.
    struct Source
    {
        const uchar *previous;
        qint64 previousSize;
        const uchar *next;
        qint64 nextSize;
        QVector<qint64> frameSizes;
        qint64 limit;
    };
    static QVector<std::optional<QByteArray>> encode(const QVector<Source> &sources, int level, int threads);

    // Writes the deltas worth their bytes end to end into the file named by packageFile and the
    // release's suffix (nothing when none is) and returns their release, with no entries when
    // none paid; nothing, with the reason in error, when a package cannot be read or the file
    // cannot be written. scratchFolder takes the inflated entries for a moment.
    std::optional<DeltaRelease> write(const QString &packageFile, const QString &scratchFolder, QString *error);

private:
    struct Candidate;

    std::optional<QVector<Candidate>> candidates(QString *error) const;
    std::optional<QVector<QByteArray>> deltasOf(const QVector<Candidate> &batch, const QString &scratchFolder,
                                                QString *error) const;

    const PlannedUpdate &update;
    QString previousPackage;
    QString nextPackage;
    DeflateParameters deflate;
    int threads = 1;
    std::function<void(qint64, qint64)> progress;
};
