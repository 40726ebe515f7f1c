// Applies the deltas of one update the way the updater does, apart from the network: plans the
// update from the release in OLD to the one in NEW with the updater's planners, then makes the
// pieces the deltas replace from the previous entries (PackagePatcher, on THREADS threads) into
// a file the size of the new package, and checks every byte it wrote against the new package.
// Prints the seconds of the patching, the uncompressed bytes of the entries it made, the bytes of
// pieces it wrote, and the peak of this process's resident memory (VmHWM) with the largest
// anonymous and file-backed parts seen, sampled every 5 ms.
//   patchdriver OLD NEW THREADS [--every-piece]
// --every-piece makes every piece of the patched entries, as if the previous package held none.
#include "chunking/chunkindex.h"
#include "delta/deltaindex.h"
#include "delta/packagepatcher.h"
#include "planning/deltaplanner.h"
#include "planning/updatecost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <atomic>
#include <thread>

namespace {

// One field of /proc/self/status, in KiB.
qint64 statusField(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int fail(const QString &why)
{
    QTextStream(stderr) << "patchdriver: " << why << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    const bool everyPiece = arguments.removeAll(QStringLiteral("--every-piece")) > 0;
    if (arguments.size() != 4)
        return fail(QStringLiteral("usage: patchdriver OLD NEW THREADS [--every-piece]"));
    const QString oldPackage = arguments.at(1) + QStringLiteral("/Tolva.zip");
    const QString newFolder = arguments.at(2);
    const QString newPackage = newFolder + QStringLiteral("/Tolva.zip");
    const int threads = arguments.at(3).toInt();

    QString why;
    const std::optional<ChunkIndex> oldIndex = ChunkIndex::readFile(arguments.at(1) + QStringLiteral("/Tolva.zip.index"), &why);
    const std::optional<ChunkIndex> newIndex = ChunkIndex::readFile(newFolder + QStringLiteral("/Tolva.zip.index"), &why);
    const std::optional<DeltaIndex> description = DeltaIndex::readFile(newFolder + QStringLiteral("/Tolva.zip.deltas"), &why);
    if (!oldIndex || !newIndex || !description)
        return fail(why);
    std::optional<PlannedUpdate> update = PlannedUpdate::make(oldPackage, oldIndex, newPackage, *newIndex, &why);
    if (!update)
        return fail(why);
    const DeltaRelease *release = description->release(oldIndex->packageSize, oldIndex->directoryOffset, oldIndex->directoryHash);
    if (!release)
        return fail(QStringLiteral("no deltas from %1").arg(oldPackage));
    IncrementalPlan plan = update->byChunks();
    const QVector<PlannedDelta> planned = DeltaPlanner::refine(plan, update->previous(), update->next(), *newIndex, *release);
    if (planned.isEmpty())
        return fail(QStringLiteral("no entry goes by its delta"));

    // The deltas as the updater holds them once fetched: end to end in a file of their own.
    const QString deltaPath = newFolder + QStringLiteral("/patchdriver.delta");
    const QString partPath = newFolder + QStringLiteral("/patchdriver.part");
    QFile deltaFile(newFolder + QStringLiteral("/Tolva.zip") + release->fileSuffix());
    QFile deltas(deltaPath);
    QFile part(partPath);
    if (!deltaFile.open(QIODevice::ReadOnly) || !deltas.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !part.open(QIODevice::WriteOnly | QIODevice::Truncate) || !part.resize(update->next().archiveSize()))
        return fail(QStringLiteral("cannot write beside %1").arg(newPackage));
    part.close();
    QVector<PackagePatcher::Task> tasks;
    qint64 made = 0;
    for (const PlannedDelta &use : planned) {
        PackagePatcher::Task task = use.patchTask(deltas.pos());
        if (everyPiece) {
            task.wanted.clear();
            for (int piece = 0; piece < use.pieces.size(); ++piece)
                task.wanted.append(piece);
        }
        deltaFile.seek(use.delta.deltaOffset);
        for (qint64 left = use.delta.deltaLength; left > 0;) {
            const QByteArray block = deltaFile.read(qMin<qint64>(left, 1024 * 1024));
            if (block.isEmpty() || deltas.write(block) != block.size())
                return fail(QStringLiteral("cannot copy the deltas"));
            left -= block.size();
        }
        made += use.delta.uncompressedSize;
        tasks.append(task);
    }
    deltas.close();

    const qint64 baseline = statusField("VmRSS");
    std::atomic_bool sampling{ true };
    qint64 anonymous = 0;
    qint64 fileBacked = 0;
    std::thread sampler([&] {
        while (sampling) {
            anonymous = qMax(anonymous, statusField("RssAnon"));
            fileBacked = qMax(fileBacked, statusField("RssFile"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QElapsedTimer clock;
    clock.start();
    const PackagePatcher::Outcome outcome = PackagePatcher::run(
            tasks, { oldPackage, deltaPath, partPath, newFolder + QStringLiteral("/patchdriver.entry") }, threads);
    const double seconds = clock.nsecsElapsed() / 1e9;
    sampling = false;
    sampler.join();

    // Every piece written is the new package's.
    QFile expected(newPackage);
    QFile written(partPath);
    qint64 bytes = 0;
    if (!expected.open(QIODevice::ReadOnly) || !written.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read back %1").arg(partPath));
    for (const PackagePatcher::Task &task : tasks) {
        for (int piece : task.wanted) {
            const IndexedChunk &chunk = task.pieces[piece];
            if (outcome.failed.contains({ chunk.offset, chunk.offset + chunk.length }))
                continue;
            expected.seek(chunk.offset);
            written.seek(chunk.offset);
            if (expected.read(chunk.length) != written.read(chunk.length))
                return fail(QStringLiteral("a piece written is not the package's"));
            bytes += chunk.length;
        }
    }
    QFile::remove(partPath);
    QFile::remove(deltaPath);
    QTextStream(stdout) << "seconds " << seconds << " made " << made << " written " << bytes << " failed "
                        << outcome.failed.totalLength() << " peak-kib " << statusField("VmHWM") << " baseline-kib "
                        << baseline << " anonymous-kib " << anonymous << " file-kib " << fileBacked << '\n';
    if (!outcome.failed.isEmpty())
        QTextStream(stderr) << "failed: " << outcome.firstFailure << '\n';
    return outcome.failed.isEmpty() && !outcome.writeFailed ? 0 : 1;
}
