#pragma once

#include "install/installlocations.h"
#include "install/installresult.h"
#include "install/packagearchive.h"
#include "install/provenrecords.h"

#include <QElapsedTimer>
#include <QObject>

#include <memory>
#include <optional>

class InstallFileSystem;
class PackageInstaller;
class QThread;

// Runs a PackageInstaller on a thread of its own, so that the window stays responsive while
// a package unpacks, and reports back through queued signals on the thread that owns it.
class InstallJob : public QObject
{
    Q_OBJECT

public:
    // The file system, when given, must outlive the job.
    InstallJob(const InstallLocations &locations, const PackageArchive &package,
               InstallFileSystem *fileSystem = nullptr, QObject *parent = nullptr);
    // How long the swap waits for a held file per step; takes effect with the next start().
    void setHeldFilePatience(int milliseconds);
    // Cancels a running installation and waits for it: a swap is never left half done.
    ~InstallJob() override;

    // What the check of the package proved, written into it before the swap (before start()).
    void setProvenRecords(const ProvenRecords &records);
    // Whether the staged files are written to the disk before the swap (the default).
    void setFlushStagedFiles(bool flush);
    // Before start(): the installation stages the package and holds before the swap until
    // proceed() or cancel(); for a package that is still arriving.
    void holdBeforeSwap();
    // From the job's thread: a held installation goes on, the package being complete and proven.
    void proceed(const ProvenRecords &records);
    void start();
    bool isRunning() const;
    // Stops the installation unless its swap has begun; returns whether it will stop.
    // Either way finished() follows.
    bool cancel();
    bool isSwapping() const;
    void wait();

signals:
    // Unpacked bytes of the package so far, at most every few dozen milliseconds.
    void progress(qlonglong unpackedBytes, qlonglong totalBytes);
    // The swap waits for a file another program holds; an empty name once it goes on.
    void fileHeld(const QString &fileName);
    void finished(const InstallResult &result);

private:
    void reportProgress(qint64 unpackedBytes, qint64 totalBytes);

    PackageArchive m_package;
    std::unique_ptr<PackageInstaller> m_installer;
    QThread *m_thread = nullptr;
    InstallResult m_result; // written by the installing thread before it ends
    QElapsedTimer m_sinceReport; // used on the installing thread only
};
