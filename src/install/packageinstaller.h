#pragma once

#include "install/installlocations.h"
#include "install/installresult.h"
#include "install/installswap.h"
#include "install/patientfilesystem.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class InstallFileSystem;

// Installs a downloaded package so that the installation folder always holds a complete
// installation, the previous one or the new one:
//  1. finishes or undoes a swap that a crash interrupted;
//  2. checks the package (PackageCheck) and the room on the installation's file system;
//  3. unpacks it into a new staging folder beside the installation (cancellable), and adds
//     the package's signed timestamp to it, so that the timestamp goes in with the files;
//  4. swaps it in (InstallSwap), undoing every step if one fails.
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
    // The signed timestamp of the package to install; nothing for an unsigned one.
    void setPackageTimestamp(std::optional<qint64> timestamp);

    // What a start finds: a swap cut short is finished or undone, a staging folder removed.
    InstallSwap::Recovery recover();
    // Why the last recovery failed.
    QString recoveryProblem() const { return m_recoveryProblem; }
    InstallResult install(const QString &packagePath);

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
    int unpack(const QString &packagePath, qint64 totalBytes);
    QString nearestExistingFolder(const QString &path) const;

    InstallLocations m_locations;
    std::unique_ptr<InstallFileSystem> m_ownFileSystem;
    InstallFileSystem &m_fileSystem;
    Progress m_progress;
    HeldFile m_heldFile;
    int m_heldFilePatienceMs = PatientFileSystem::DefaultPatienceMs;
    std::optional<qint64> m_timestamp;
    QString m_recoveryProblem;
    std::atomic<int> m_state { Preparing };
};
