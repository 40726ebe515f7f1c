#include "parallelunpack.h"

#include "install/entryreport.h"
#include "install/packagearchive.h"
#include "install/zipextract_p.h"

#include <QString>
#include <QThread>

#include <zip.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// More threads than this gain nothing on the disks a game is installed to.
constexpr int MaximumThreads = 4;

struct SharedUnpacking
{
    explicit SharedUnpacking(const PackageArchive &archive, const ParallelUnpack::Progress &progressHandler)
        : package(archive)
        , progress(progressHandler)
    {
    }

    // Stops every thread at its next claim, piece of data or wait for bytes.
    void stop()
    {
        stopped.store(true);
        package.wakeReaders();
    }

    // The first failure decides the result; the failures it causes in the others do not.
    void failed(int code, const zip_extract_failure &entry)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (result == ZIP_EXTRACT_OK && !stopped.load()) {
                result = code;
                failure = EntryReport::failure(entry);
            }
        }
        stop();
    }

    const PackageArchive &package;
    const ParallelUnpack::Progress &progress;
    // Every folder the threads make, so that each is made once.
    std::unique_ptr<zip_made_folders, void (*)(zip_made_folders *)> folders{ made_folders_new(), made_folders_free };
    std::atomic<long long> nextEntry{ 0 };
    std::atomic<bool> stopped{ false };
    std::mutex mutex; // over what follows, and over the calls of progress
    qint64 unpacked = 0;
    int result = ZIP_EXTRACT_OK;
    QString failure;
};

// One thread's share.
struct UnpackingThread
{
    SharedUnpacking *shared = nullptr;
    zip_t *archive = nullptr;
    unsigned long long reported = 0; // what this thread's archive has reported so far
};

long long claimEntry(void *arg)
{
    auto *shared = static_cast<SharedUnpacking *>(arg);
    return shared->stopped.load() ? -1 : shared->nextEntry.fetch_add(1);
}

int reportUnpacked(unsigned long long bytesWritten, void *arg)
{
    auto *thread = static_cast<UnpackingThread *>(arg);
    SharedUnpacking &shared = *thread->shared;
    if (shared.stopped.load())
        return -1;
    {
        // Stopped under the lock that the calls take: another thread waiting for it makes no
        // call after the one that said stop.
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.stopped.load())
            return -1;
        shared.unpacked += qint64(bytesWritten - thread->reported);
        thread->reported = bytesWritten;
        if (!shared.progress || shared.progress(shared.unpacked))
            return 0;
        shared.stopped.store(true);
    }
    shared.stop();
    return -1;
}

void unpackShare(UnpackingThread *thread, const QByteArray &folder)
{
    zip_extract_failure failure;
    extract_failure_init(&failure);
    const int code = extract_claimed_with_progress(thread->archive, folder.constData(), claimEntry,
                                                   thread->shared, thread->shared->folders.get(),
                                                   reportUnpacked, thread, &failure);
    if (code != ZIP_EXTRACT_OK)
        thread->shared->failed(code, failure);
    extract_failure_release(&failure);
}

} // namespace

int ParallelUnpack::threadsFor(int entryCount)
{
    return qBound(1, qMin(QThread::idealThreadCount(), MaximumThreads), qMax(entryCount, 1));
}

ParallelUnpack::Result ParallelUnpack::unpack(const PackageArchive &package, const QString &folder, int threads,
                                              const Progress &progress)
{
    SharedUnpacking shared(package, progress);
    if (!shared.folders)
        return { ZIP_EXTRACT_NOT_INITIALIZED, QString() };
    std::vector<UnpackingThread> shares(size_t(qMax(threads, 1)));
    for (UnpackingThread &share : shares) {
        share.shared = &shared;
        share.archive = package.open(&shared.stopped);
        if (!share.archive) {
            for (const UnpackingThread &opened : shares) {
                if (opened.archive)
                    zip_discard(opened.archive);
            }
            return { ZIP_EXTRACT_NOT_INITIALIZED, QStringLiteral("the package cannot be opened") };
        }
    }
    const QByteArray nativeFolder = folder.toUtf8();
    std::vector<std::unique_ptr<QThread>> helpers;
    for (size_t i = 1; i < shares.size(); ++i) {
        helpers.emplace_back(QThread::create(unpackShare, &shares[i], nativeFolder));
        helpers.back()->start();
    }
    unpackShare(&shares[0], nativeFolder);
    for (const std::unique_ptr<QThread> &helper : helpers)
        helper->wait();
    if (shared.result == ZIP_EXTRACT_OK && shared.stopped.load()) // by the progress handler, as one thread stops
        return { ZIP_EXTRACT_FILE_NOT_FOUND, QStringLiteral("stopped") };
    return { shared.result, shared.failure };
}
