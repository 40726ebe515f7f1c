#pragma once

#include "entrybytes.h"
#include "entrypatcher.h"

#include "package/byteranges.h"

#include <QString>
#include <QVector>

#include <atomic>

// Patches the entries of a package being assembled from their previous bytes and the deltas
// fetched for them: for each entry, the previous one is mapped (a deflated one inflated into a
// scratch file first), its delta checked against its hash and the wanted pieces made and
// written into the assembled package (see EntryPatcher). One entry at a time, so that no more
// than one previous entry is mapped at once.
class PackagePatcher
{
public:
    struct Task
    {
        EntryBytes::Entry previous; // in the previous package
        qint64 deltaOffset = 0;     // in the file of fetched deltas
        qint64 deltaLength = 0;
        ChunkIndex::Hash deltaHash {};
        quint16 method = IndexedEntry::Stored;
        DeflateParameters deflate;
        QVector<IndexedChunk> pieces;
        QVector<int> wanted;
    };

    struct Outcome
    {
        int written = 0;          // pieces
        ByteRanges failed;        // the wanted pieces not written, to fetch instead
        QString firstFailure;
        bool writeFailed = false; // the assembled package could not be written
    };

    struct Files
    {
        QString previousPackage;
        QString deltas;
        QString package; // being assembled
        QString scratch; // for an inflated previous entry
    };

    static Outcome run(const QVector<Task> &tasks, const Files &files, int threads,
                       const std::atomic_bool *cancel = nullptr);
};
