#pragma once

#include "install/installlocations.h"
#include "install/packagearchive.h"
#include "install/installresult.h"
#include "install/installswap.h"
#include "install/patientfilesystem.h"
#include "install/provenrecords.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class InstallFileSystem;

// Installs a downloaded package so that the installation folder always holds a complete
// installation, the previous one or the new one:
//  1. finishes or undoes a swap that a crash interrupted;
//  2. checks the package (PackageCheck) and the room on the installation's file system;
//  3. unpacks it into a new staging folder beside the installation (cancellable), and adds
//     the record of the files it installs (InstalledFiles) and what the signature check proved
//     (ProvenRecords) to it, so that they go in with the files;
//  4. writes the staged files' data to the disk, once for all of them, so that a power cut
//     after the swap's commit point cannot leave empty files in the new installation;
//  5. swaps it in (InstallSwap), undoing every step if one fails.
// A package still being downloaded (see GrowingPackage) is staged as it arrives; the
// installation then holds before the swap until the caller says that the package is complete
// and proven (proceed()).
// Everything runs on the calling thread; the window runs it on a worker (InstallJob).
class PackageInstaller
{
public:
    using Progress = std::function<void(qint64 unpackedBytes, qint64 totalBytes)>;
    // Told the name of a file the swap waits for, and an empty name once the wait is over.
    using HeldFile = std::function<void(const QString &fileName)>;

    // Without a file system the real one is used; a test passes one that fails on purpose.
    explicit PackageInstaller(const InstallLocations &locations,
                              InstallFileSystem *fileSystem = nullptr);
    ~PackageInstaller();
    PackageInstaller(const PackageInstaller &) = delete;
    PackageInstaller &operator=(const PackageInstaller &) = delete;

    // Called on the installing thread as the package unpacks, from 0 to the total.
    void setProgressHandler(Progress handler);
    // Called on the installing thread while the swap waits for a file another program holds
    // (see PatientFileSystem), for up to patienceMs in all per step.
    void setHeldFileHandler(HeldFile handler, int patienceMs = PatientFileSystem::DefaultPatienceMs);
    // What the check of the package to install proved; nothing for an unsigned one.
    void setProvenRecords(const ProvenRecords &records);
    // Whether the staged files are written to the disk before the swap (the default); off
    // only to measure what that costs.
    void setFlushStagedFiles(bool flush) { m_flushStagedFiles = flush; }
    // Makes the next install() hold once the package is staged, until proceed() or cancel().
    void holdBeforeSwap();
    // From any thread: a held installation goes on to the swap, with what the check of the
    // package, now complete and proven, proved.
    void proceed(const ProvenRecords &records);

    // What a start finds: a swap cut short is finished or undone, a staging folder removed.
    InstallSwap::Recovery recover();
    // Why the last recovery failed.
    QString recoveryProblem() const { return m_recoveryProblem; }
    InstallResult install(const PackageArchive &package);

    // From any thread. Stops the installation unless its swap has begun, and returns whether
    // it will stop; a swap always runs to its end (it is renames only, and short).
    bool cancel();
    bool isSwapping() const;

    // The room an unpacked package needs: its bytes plus a margin for the file system's
    // own use (a block per entry, and some to spare).
    static qint64 spaceNeeded(qint64 unpackedBytes, int entryCount);

private:
    enum State { Preparing, Cancelled, Swapping };

    bool isCancelled() const { return m_state.load() == Cancelled; }
    bool makeWorkFolder();
    std::optional<InstallResult> stage(const PackageArchive &package);
    bool recordStagedFiles();
    std::optional<InstallResult> recordProven();
    bool waitForProceed();
    InstallResult swapStaged();
    bool flushStaged();
    ParallelUnpack::Result unpack(const PackageArchive &package, qint64 totalBytes, int threads);
    QString nearestExistingFolder(const QString &path) const;

    InstallLocations m_locations;
    std::unique_ptr<InstallFileSystem> m_ownFileSystem;
    InstallFileSystem &m_fileSystem;
    Progress m_progress;
    HeldFile m_heldFile;
    int m_heldFilePatienceMs = PatientFileSystem::DefaultPatienceMs;
    ProvenRecords m_proven;
    bool m_flushStagedFiles = true;
    QString m_recoveryProblem;
    std::atomic<int> m_state { Preparing };

    // Between the installing thread and the one that lets it go on or cancels it.
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_holdBeforeSwap = false;
    bool m_proceed = false;
    PackageArchive m_package = QString(); // the package being installed, abandoned by cancel()
};
