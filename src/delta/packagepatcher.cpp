#include "packagepatcher.h"

#include "residentpages.h"

#include <QFile>

namespace {

void failAll(const PackagePatcher::Task &task, const QString &why, PackagePatcher::Outcome *outcome)
{
    for (int piece : task.wanted)
        outcome->failed.add({ task.pieces[piece].offset, task.pieces[piece].offset + task.pieces[piece].length });
    if (outcome->firstFailure.isEmpty())
        outcome->firstFailure = why;
}

} // namespace

PackagePatcher::Outcome PackagePatcher::run(const QVector<Task> &tasks, const Files &files, int threads,
                                            const std::atomic_bool *cancel)
{
    Outcome outcome;
    QFile package(files.package);
    QFile deltas(files.deltas);
    if (!package.open(QIODevice::ReadWrite) || !deltas.open(QIODevice::ReadOnly)) {
        for (const Task &task : tasks)
            failAll(task, QStringLiteral("cannot open the files to patch"), &outcome);
        outcome.writeFailed = !package.isOpen();
        return outcome;
    }
    const EntryPatcher::Writer write = [&package](qint64 offset, const QByteArray &bytes) {
        return package.seek(offset) && package.write(bytes) == bytes.size();
    };
    for (const Task &task : tasks) {
        if (cancel && *cancel) {
            failAll(task, QStringLiteral("stopped"), &outcome);
            continue;
        }
        uchar *delta = task.deltaLength > 0 ? deltas.map(task.deltaOffset, task.deltaLength) : nullptr;
        if (!delta || ChunkIndex::hash(reinterpret_cast<const char *>(delta), task.deltaLength) != task.deltaHash) {
            failAll(task, QStringLiteral("a delta does not match its hash"), &outcome);
            deltas.unmap(delta);
            continue;
        }
        // The hash has read it all; the patching reads it again a frame at a time.
        releaseResidentPages(delta, task.deltaLength);
        EntryBytes previous;
        QString why;
        if (!previous.open(files.previousPackage, task.previous, files.scratch, &why)) {
            failAll(task, QStringLiteral("the previous entry: %1").arg(why), &outcome);
            deltas.unmap(delta);
            continue;
        }
        EntryPatcher::Job job;
        job.previous = previous.data();
        job.previousSize = previous.size();
        job.delta = delta;
        job.deltaSize = task.deltaLength;
        job.method = task.method;
        job.deflate = task.deflate;
        job.pieces = task.pieces;
        job.wanted = task.wanted;
        const EntryPatcher::Result result = EntryPatcher::apply(job, write, threads, cancel);
        deltas.unmap(delta);
        outcome.written += result.written.size();
        for (int piece : result.failed)
            outcome.failed.add({ task.pieces[piece].offset, task.pieces[piece].offset + task.pieces[piece].length });
        if (outcome.firstFailure.isEmpty())
            outcome.firstFailure = result.firstFailure;
        if (result.writeFailed) {
            outcome.writeFailed = true;
            break;
        }
    }
    if (!package.flush())
        outcome.writeFailed = true;
    return outcome;
}
