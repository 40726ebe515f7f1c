#include "packageinstaller.h"

#include "install/installfilesystem.h"
#include "install/packagecheck.h"
#include "install/privatefolder.h"
#include "verify/installedtimestamp.h"
#include "install/zipextract_p.h"
#include "log/logging.h"

#include <QFileInfo>

namespace {

using EntryType = InstallFileSystem::EntryType;

constexpr qint64 BytesPerEntry = 4096;
constexpr qint64 SpareBytes = 16 * 1024 * 1024;

QString parentFolder(const QString &path)
{
    return QFileInfo(path).path();
}

QString extractionError(int code)
{
    const char *text = zip_extract_error_text(code);
    return QStringLiteral("extraction result %1 (%2)")
            .arg(code)
            .arg(text ? QString::fromLatin1(text) : QStringLiteral("cancelled"));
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

void PackageInstaller::setPackageTimestamp(std::optional<qint64> timestamp)
{
    m_timestamp = timestamp;
}

InstallSwap::Recovery PackageInstaller::recover()
{
    InstallSwap swap(m_fileSystem, m_locations);
    const InstallSwap::Recovery recovery = swap.recover();
    m_recoveryProblem = swap.problem();
    return recovery;
}

InstallResult PackageInstaller::install(const QString &packagePath)
{
    if (recover() == InstallSwap::Recovery::Failed) {
        return InstallResult::recoveryFailed(m_locations.installFolder, m_recoveryProblem);
    }

    const PackageCheck check = PackageCheck::inspect(packagePath);
    if (!check.isAccepted())
        return InstallResult::packageRefused(check.zipCode(), check.reason());
    qCInfo(lcSupport) << "package accepted:" << check.entryCount() << "entries," << check.unpackedBytes()
                      << "bytes unpacked";

    const qint64 needed = spaceNeeded(check.unpackedBytes(), check.entryCount());
    const qint64 available = m_fileSystem.availableBytes(nearestExistingFolder(m_locations.workFolder));
    qCInfo(lcSupport) << "room:" << needed << "bytes needed," << available << "available";
    if (available >= 0 && available < needed)
        return InstallResult::noSpace(needed, available);
    if (isCancelled())
        return InstallResult::cancelled();

    const int code = unpack(packagePath, check.unpackedBytes());
    qCInfo(lcSupport) << "unpacked into the staging folder:" << code;
    int expected = Preparing;
    if (code < 0 || !m_state.compare_exchange_strong(expected, Swapping)) {
        m_fileSystem.removeTree(m_locations.workFolder);
        if (isCancelled())
            return InstallResult::cancelled();
        return InstallResult::unpackFailed(code, extractionError(code));
    }

    // Staged, the timestamp is placed with the files and finished or undone with them: the
    // new files never stand with the previous package's time.
    if (m_timestamp && !InstalledTimestamp::write(m_locations.stagingFolder(), *m_timestamp)) {
        m_fileSystem.removeTree(m_locations.workFolder);
        return InstallResult::writeFailed(InstalledTimestamp::filePath(m_locations.installFolder),
                                          QStringLiteral("cannot write ")
                                                  + InstalledTimestamp::filePath(m_locations.stagingFolder()));
    }

    // Only the swap's steps wait for a file another program holds.
    PatientFileSystem patient(m_fileSystem, m_heldFilePatienceMs, m_heldFile);
    InstallSwap swap(patient, m_locations);
    const InstallJournal::Plan plan = swap.plan();
    qCInfo(lcSupport) << "swap:" << plan.asideFiles.size() << "files aside," << plan.newFiles.size()
                      << "files into place";
    const InstallResult result = swap.run(plan);
    // A swap that undid every step has removed the work folder; one that never began has not.
    if (!result.succeeded() && !result.needsRecovery())
        m_fileSystem.removeTree(m_locations.workFolder);
    return result;
}

bool PackageInstaller::cancel()
{
    int expected = Preparing;
    return m_state.compare_exchange_strong(expected, Cancelled) || expected == Cancelled;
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

int PackageInstaller::unpack(const QString &packagePath, qint64 totalBytes)
{
    if (!makeWorkFolder())
        return ZIP_EXTRACT_MAKE_DIR_ERROR;
    if (m_progress)
        m_progress(0, totalBytes);
    const int code = m_fileSystem.unpack(packagePath, m_locations.stagingFolder(),
                                         [this, totalBytes](qint64 written) {
                                             if (m_progress)
                                                 m_progress(written, totalBytes);
                                             return !isCancelled();
                                         });
    return code;
}

QString PackageInstaller::nearestExistingFolder(const QString &path) const
{
    QString folder = path;
    while (m_fileSystem.entryType(folder) == EntryType::Missing && folder != parentFolder(folder))
        folder = parentFolder(folder);
    return folder;
}
