#include "packageinstaller.h"

#include "install/installedfiles.h"
#include "install/installfilesystem.h"
#include "install/installfolders.h"
#include "install/packagecheck.h"
#include "install/parallelunpack.h"
#include "install/privatefolder.h"
#include "verify/installedtimestamp.h"
#include "verify/installedversion.h"
#include "verify/keylistversion.h"
#include "install/zipextract_p.h"
#include "log/logging.h"

#include <QElapsedTimer>
#include <QFileInfo>

namespace {

using EntryType = InstallFileSystem::EntryType;

constexpr qint64 BytesPerEntry = 4096;
constexpr qint64 SpareBytes = 16 * 1024 * 1024;

QString parentFolder(const QString &path)
{
    return QFileInfo(path).path();
}

// The code and its text, then the entry that failed and how, where that is known.
QString extractionError(const ParallelUnpack::Result &result)
{
    const char *text = zip_extract_error_text(result.code);
    return QStringLiteral("extraction result %1 (%2)%3")
            .arg(result.code)
            .arg(text ? QString::fromLatin1(text) : QStringLiteral("cancelled"),
                 result.failure.isEmpty() ? QString() : QStringLiteral(": ") + result.failure);
}

} // namespace

PackageInstaller::PackageInstaller(const InstallLocations &locations, InstallFileSystem *fileSystem)
    : m_locations(locations)
    , m_ownFileSystem(fileSystem ? nullptr : new InstallFileSystem)
    , m_fileSystem(fileSystem ? *fileSystem : *m_ownFileSystem)
{
}

PackageInstaller::~PackageInstaller() = default;

void PackageInstaller::setProgressHandler(Progress handler)
{
    m_progress = std::move(handler);
}

void PackageInstaller::setHeldFileHandler(HeldFile handler, int patienceMs)
{
    m_heldFile = std::move(handler);
    m_heldFilePatienceMs = patienceMs;
}

void PackageInstaller::setProvenRecords(const ProvenRecords &records)
{
    m_proven = records;
}

InstallSwap::Recovery PackageInstaller::recover()
{
    InstallSwap swap(m_fileSystem, m_locations);
    const InstallSwap::Recovery recovery = swap.recover();
    m_recoveryProblem = swap.problem();
    return recovery;
}

InstallResult PackageInstaller::install(const PackageArchive &package)
{
    {
        const std::lock_guard<std::mutex> lock(m_gateMutex);
        m_package = package;
    }
    // A cancel() that came first has found no package to abandon.
    if (isCancelled())
        package.abandon();
    if (const std::optional<InstallResult> failure = stage(package))
        return *failure;
    if (!recordStagedFiles()) {
        m_fileSystem.removeTree(m_locations.workFolder);
        return InstallResult::writeFailed(InstalledFiles::filePath(m_locations.installFolder),
                                          QStringLiteral("cannot write ")
                                                  + InstalledFiles::filePath(m_locations.stagingFolder()));
    }
    // While the flow still checks the package and pauses before the swap.
    if (!flushStaged()) {
        m_fileSystem.removeTree(m_locations.workFolder);
        return InstallResult::writeFailed(m_locations.stagingFolder(),
                                          QStringLiteral("cannot write the staged files to the disk"));
    }
    if (!waitForProceed()) {
        m_fileSystem.removeTree(m_locations.workFolder);
        return InstallResult::cancelled();
    }
    return swapStaged();
}

// Everything before the swap: recovery, the package check, the room, the unpacking. Returns
// why it failed, or nothing once the package is staged.
std::optional<InstallResult> PackageInstaller::stage(const PackageArchive &package)
{
    if (recover() == InstallSwap::Recovery::Failed) {
        return InstallResult::recoveryFailed(m_locations.installFolder, m_recoveryProblem);
    }

    // The staging folder is the longest path any entry takes here.
    const PackageCheck check = PackageCheck::inspect(package, m_locations.stagingFolder());
    if (!check.isAccepted())
        return InstallResult::packageRefused(check.zipCode(), check.reason());
    qCInfo(lcSupport) << "package accepted:" << check.entryCount() << "entries," << check.unpackedBytes()
                      << "bytes unpacked";

    // A package still arriving takes the rest of its room meanwhile, on the same disk as
    // likely as not.
    const qint64 needed = spaceNeeded(check.unpackedBytes(), check.entryCount()) + package.bytesToArrive();
    const qint64 available = m_fileSystem.availableBytes(nearestExistingFolder(m_locations.workFolder));
    qCInfo(lcSupport) << "room:" << needed << "bytes needed," << available << "available";
    if (available >= 0 && available < needed)
        return InstallResult::noSpace(needed, available);
    if (isCancelled())
        return InstallResult::cancelled();

    // Entries that name one file must be written in order, by one thread.
    const int threads = check.hasRepeatedNames() ? 1 : ParallelUnpack::threadsFor(check.entryCount());
    const ParallelUnpack::Result unpacked = unpack(package, check.unpackedBytes(), threads);
    qCInfo(lcSupport) << "unpacked into the staging folder:" << unpacked.code;
    if (unpacked.code < 0 || isCancelled()) {
        m_fileSystem.removeTree(m_locations.workFolder);
        if (isCancelled())
            return InstallResult::cancelled();
        return InstallResult::unpackFailed(unpacked.code, extractionError(unpacked));
    }
    return std::nullopt;
}

void PackageInstaller::holdBeforeSwap()
{
    const std::lock_guard<std::mutex> lock(m_gateMutex);
    m_holdBeforeSwap = true;
    m_proceed = false;
}

void PackageInstaller::proceed(const ProvenRecords &records)
{
    {
        const std::lock_guard<std::mutex> lock(m_gateMutex);
        m_proven = records;
        m_proceed = true;
    }
    m_gate.notify_all();
}

// Returns false when the installation is cancelled instead; otherwise nothing can cancel it
// any more.
bool PackageInstaller::waitForProceed()
{
    std::unique_lock<std::mutex> lock(m_gateMutex);
    if (m_holdBeforeSwap) {
        qCInfo(lcSupport) << "staged; waiting for the package to be complete and proven";
        m_gate.wait(lock, [this] { return m_proceed || isCancelled(); });
    }
    int expected = Preparing;
    return m_state.compare_exchange_strong(expected, Swapping);
}

InstallResult PackageInstaller::swapStaged()
{
    if (const std::optional<InstallResult> failure = recordProven()) {
        m_fileSystem.removeTree(m_locations.workFolder);
        return *failure;
    }

    // Only the swap's steps wait for a file another program holds.
    PatientFileSystem patient(m_fileSystem, m_heldFilePatienceMs, m_heldFile);
    InstallSwap swap(patient, m_locations);
    const InstalledFiles installed = InstalledFiles::read(m_locations.installFolder);
    if (installed.state() == InstalledFiles::State::Refused)
        qCInfo(lcSupport).noquote() << "the record of installed files is refused, every file moves aside:"
                                    << installed.problem();
    const InstallJournal::Plan plan = swap.plan(installed);
    qCInfo(lcSupport) << "swap:" << plan.asideFiles.size() << "files aside," << plan.newFiles.size()
                      << "files into place";
    if (!plan.stayingFiles.isEmpty())
        qCInfo(lcSupport) << "staying in the installation, copied aside:" << plan.stayingFiles.size()
                          << "files that no package installed";
    const InstallResult result = swap.run(plan);
    // A swap that undid every step has removed the work folder; one that never began has not.
    if (!result.succeeded() && !result.needsRecovery())
        m_fileSystem.removeTree(m_locations.workFolder);
    return result;
}

// Staged, what the check proved is placed with the files and finished or undone with them: the
// new files never stand with the previous release's time or version, and a key list's version is recorded
// by an installation that takes its package. Known only now, after the flush of the other
// staged files, each reaches the disk by itself (a replacing write).
std::optional<InstallResult> PackageInstaller::recordProven()
{
    const QString staging = m_locations.stagingFolder();
    const QString installation = m_locations.installFolder;
    if (m_proven.timestamp && !InstalledTimestamp::write(staging, *m_proven.timestamp))
        return InstallResult::writeFailed(InstalledTimestamp::filePath(installation),
                                          QStringLiteral("cannot write ") + InstalledTimestamp::filePath(staging));
    if (m_proven.keyListVersion && !KeyListVersion(staging).write(*m_proven.keyListVersion))
        return InstallResult::writeFailed(KeyListVersion(installation).filePath(),
                                          QStringLiteral("cannot write ") + KeyListVersion(staging).filePath());
    if (!m_proven.version.isEmpty() && !InstalledVersion::write(staging, m_proven.version))
        return InstallResult::writeFailed(InstalledVersion::filePath(installation),
                                          QStringLiteral("cannot write ") + InstalledVersion::filePath(staging));
    return std::nullopt;
}

// The record of the files this package installs goes in with them, so that the next update
// tells them from the player's own.
bool PackageInstaller::recordStagedFiles()
{
    QStringList folders;
    QStringList files;
    InstallFolders::collectTree(m_locations.stagingFolder(), &folders, &files);
    files.removeAll(InstalledFiles::fileName());
    return InstalledFiles::write(m_locations.stagingFolder(), files);
}

// The swap's journal commits to the new files: their data must be on the disk before it, or
// a power cut soon after could leave them empty in the installation. Once, for all of them:
// flushing each as it is written would stall the unpacking on the disk.
bool PackageInstaller::flushStaged()
{
    if (!m_flushStagedFiles)
        return true;
    QElapsedTimer timer;
    timer.start();
    const bool flushed = m_fileSystem.flushToDisk(m_locations.stagingFolder());
    qCInfo(lcSupport) << "staged files written to the disk:" << flushed << "in" << timer.elapsed() << "ms";
    return flushed;
}

bool PackageInstaller::cancel()
{
    int expected = Preparing;
    const bool cancelled = m_state.compare_exchange_strong(expected, Cancelled) || expected == Cancelled;
    if (cancelled) {
        // Wakes an unpacking that waits for bytes, and a staged installation that waits to go on.
        const std::lock_guard<std::mutex> lock(m_gateMutex);
        m_package.abandon();
        m_gate.notify_all();
    }
    return cancelled;
}

bool PackageInstaller::isSwapping() const
{
    return m_state.load() == Swapping;
}

qint64 PackageInstaller::spaceNeeded(qint64 unpackedBytes, int entryCount)
{
    return unpackedBytes + BytesPerEntry * entryCount + SpareBytes;
}

// The work folder is new and empty, so nothing planted beside the installation can
// redirect an entry; the folders above it are made when missing.
bool PackageInstaller::makeWorkFolder()
{
    QStringList missing;
    for (QString folder = parentFolder(m_locations.workFolder);
         m_fileSystem.entryType(folder) == EntryType::Missing; folder = parentFolder(folder)) {
        if (folder == parentFolder(folder))
            return false;
        missing.prepend(folder);
    }
    for (const QString &folder : qAsConst(missing)) {
        if (!m_fileSystem.makeFolder(folder))
            return false;
    }
    // Recovery trusts a journal only in a work folder that nobody else may write.
    return m_fileSystem.makeFolder(m_locations.workFolder)
            && PrivateFolder::restrictWriting(m_locations.workFolder)
            && m_fileSystem.makeFolder(m_locations.stagingFolder());
}

ParallelUnpack::Result PackageInstaller::unpack(const PackageArchive &package, qint64 totalBytes, int threads)
{
    if (!makeWorkFolder())
        return { ZIP_EXTRACT_MAKE_DIR_ERROR, QStringLiteral("cannot make the staging folder ") + m_locations.stagingFolder() };
    if (m_progress)
        m_progress(0, totalBytes);
    return m_fileSystem.unpack(package, m_locations.stagingFolder(), threads, [this, totalBytes](qint64 written) {
        if (m_progress)
            m_progress(written, totalBytes);
        return !isCancelled();
    });
}

QString PackageInstaller::nearestExistingFolder(const QString &path) const
{
    QString folder = path;
    while (m_fileSystem.entryType(folder) == EntryType::Missing && folder != parentFolder(folder))
        folder = parentFolder(folder);
    return folder;
}
