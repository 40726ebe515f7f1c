/*
 * Hashes a file on a second thread while its owner is still writing it. written() reduces the
 * ranges reported so far to one frontier, the end of the unbroken run from offset 0, and run()
 * sleeps in waitBeyond() until that frontier passes what it has hashed. result() lets the thread
 * run to the end, cancel() stops it early; both wait for it before they touch hash, which
 * therefore needs no lock.
 */
#include "assemblyhash.h"

#include "verify/packagehasher.h"

#include <QFile>
#include <QThread>

namespace {

constexpr qint64 ReadSize = 1024 * 1024;

} // namespace

AssemblyHash::AssemblyHash(const QString &path, qint64 size)
    : path(path)
    , size(size)
{
}

AssemblyHash::~AssemblyHash()
{
    cancel();
}

void AssemblyHash::start()
{
    thread.reset(QThread::create([this] { run(); }));
    thread->start();
}

void AssemblyHash::written(const ByteRange &range)
{
    writtenRanges.add(range);
    const ByteRange first = writtenRanges.isEmpty() ? ByteRange() : writtenRanges.ranges().first();
    // Ranges 0 to 100 and 200 to 300 give a frontier of 100; while nothing starts at offset 0 it
    // is 0 and the thread sleeps on.
    const qint64 frontier = first.begin == 0 ? first.end : 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (frontier <= writtenUpTo)
            return;
        writtenUpTo = frontier;
    }
    progressed.notify_all();
}

QByteArray AssemblyHash::result()
{
    // The file is complete now, whoever wrote it: what nobody told of (another writer's
    // pieces) is read as well, rather than waited for.
    {
        std::lock_guard<std::mutex> guard(lock);
        writtenUpTo = size;
    }
    progressed.notify_all();
    if (thread) {
        thread->wait();
        thread.reset();
    }
    return hash;
}

void AssemblyHash::cancel()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock although it is atomic: a change between the waiter's test and its
        // sleep would miss the wake-up, and thread->wait() would hang.
        cancelled = true;
    }
    progressed.notify_all();
    if (thread) {
        thread->wait();
        thread.reset();
    }
    hash.clear();
}

qint64 AssemblyHash::waitBeyond(qint64 from)
{
    std::unique_lock<std::mutex> guard(lock);
    progressed.wait(guard, [this, from] { return writtenUpTo > from || cancelled; });
    return cancelled ? -1 : writtenUpTo;
}

void AssemblyHash::run()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    PackageHasher hasher;
    qint64 hashed = 0;
    while (hashed < size) {
        const qint64 upTo = waitBeyond(hashed);
        if (upTo < 0)
            return;
        while (hashed < upTo) {
            // An empty read, from an error or a file shorter than size, ends the run with hash
            // still empty.
            const QByteArray bytes = file.read(qMin(ReadSize, upTo - hashed));
            if (bytes.isEmpty() || cancelled)
                return;
            hasher.addData(bytes);
            hashed += bytes.size();
        }
    }
    hash = hasher.result();
}
