#include "backgroundhasher.h"

#include "packagehasher.h"

#include <QIODevice>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <deque>

namespace {

// What a device is read in, when the bytes of an earlier attempt are hashed.
constexpr qint64 ReadPieceSize = 1024 * 1024;

// The hashing thread wakes for this much at a time (or when the hash is asked for), not for
// every small piece a network read yields: waking costs more than hashing a few kilobytes.
constexpr qint64 WakeBytes = 1024 * 1024;

} // namespace

struct BackgroundHasher::Shared
{
    mutable QMutex mutex;
    mutable QWaitCondition piecesWaiting; // to the hashing thread: work, or the end
    mutable QWaitCondition batchDone;     // to the others: room in the queue, or all hashed
    std::deque<QByteArray> pending;
    qint64 pendingBytes = 0; // queued or being hashed
    qint64 added = 0;
    bool hashing = false;          // a batch taken from the queue is being hashed, outside the lock
    mutable bool draining = false; // someone waits for everything to be hashed
    bool stopping = false;
    // Touched by the hashing thread only while it hashes a batch; by the others only while
    // it does not (queue empty, hashing false), under the lock.
    PackageHasher hasher;
    std::unique_ptr<QThread> thread;

    void run();
    // With the mutex held.
    void waitUntilIdle() const
    {
        draining = true;
        piecesWaiting.wakeAll();
        while (!pending.empty() || hashing)
            batchDone.wait(&mutex);
        draining = false;
    }
};

void BackgroundHasher::Shared::run()
{
    QMutexLocker locked(&mutex);
    for (;;) {
        while (pending.empty() || (pendingBytes < WakeBytes && !draining && !stopping)) {
            if (stopping && pending.empty())
                return;
            piecesWaiting.wait(&mutex);
        }
        std::deque<QByteArray> batch;
        batch.swap(pending);
        qint64 batchBytes = 0;
        for (const QByteArray &piece : batch)
            batchBytes += piece.size();
        hashing = true;
        locked.unlock();
        for (const QByteArray &piece : batch)
            hasher.addData(piece);
        locked.relock();
        hashing = false;
        pendingBytes -= batchBytes;
        batchDone.wakeAll();
    }
}

BackgroundHasher::BackgroundHasher()
    : d(std::make_unique<Shared>())
{
}

BackgroundHasher::~BackgroundHasher()
{
    if (!d->thread)
        return;
    {
        QMutexLocker locked(&d->mutex);
        d->pending.clear();
        d->stopping = true;
        d->piecesWaiting.wakeAll();
    }
    d->thread->wait();
}

void BackgroundHasher::reset()
{
    QMutexLocker locked(&d->mutex);
    for (const QByteArray &piece : d->pending)
        d->pendingBytes -= piece.size();
    d->pending.clear();
    d->waitUntilIdle();
    d->hasher.reset();
    d->added = 0;
}

void BackgroundHasher::addData(const QByteArray &piece)
{
    if (piece.isEmpty())
        return;
    QMutexLocker locked(&d->mutex);
    if (!d->thread) {
        d->thread.reset(QThread::create([shared = d.get()] { shared->run(); }));
        d->thread->start();
    }
    while (d->pendingBytes > MaximumPendingBytes)
        d->batchDone.wait(&d->mutex);
    d->pending.push_back(piece);
    d->pendingBytes += piece.size();
    d->added += piece.size();
    if (d->pendingBytes >= WakeBytes)
        d->piecesWaiting.wakeOne();
}

bool BackgroundHasher::addData(QIODevice &device)
{
    for (;;) {
        // A piece of its own each time: the one before may still wait in the queue.
        QByteArray piece(int(ReadPieceSize), Qt::Uninitialized);
        const qint64 read = device.read(piece.data(), piece.size());
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        piece.truncate(int(read));
        addData(piece);
    }
}

qint64 BackgroundHasher::bytesAdded() const
{
    QMutexLocker locked(&d->mutex);
    return d->added;
}

const PackageHasher &BackgroundHasher::result() const
{
    QMutexLocker locked(&d->mutex);
    d->waitUntilIdle();
    return d->hasher;
}
