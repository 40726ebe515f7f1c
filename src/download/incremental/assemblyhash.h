#pragma once

#include "package/byteranges.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QThread;

// The package's hash (BLAKE2b-512, as its chunk index names it) of a file assembled out of
// order, taken on a thread of its own while the file is written: the thread reads the file in
// order up to the first byte not yet written, so that little is left to hash once the last
// piece is in. The writer says what it wrote; nothing is read before it was written.
class AssemblyHash
{
public:
    AssemblyHash(const QString &path, qint64 size);
    ~AssemblyHash();
    AssemblyHash(const AssemblyHash &) = delete;
    AssemblyHash &operator=(const AssemblyHash &) = delete;

    void start();
    // On the writer's thread, after each write.
    void written(const ByteRange &range);
    // Once the whole file is written: waits until it is hashed, reading what it was not told
    // of too; its hash, or an empty array when it could not be read (or was cancelled).
    QByteArray result();
    void cancel();

private:
    void run();
    // On the hashing thread: waits until more than from is written; the first byte not yet
    // written, or -1 when cancelled.
    qint64 waitBeyond(qint64 from);

    const QString path;
    const qint64 size;
    ByteRanges writtenRanges; // the writer's only
    std::unique_ptr<QThread> thread;
    std::mutex lock;
    std::condition_variable progressed;
    qint64 writtenUpTo = 0; // guarded by lock
    std::atomic_bool cancelled{ false };
    QByteArray hash;
};
