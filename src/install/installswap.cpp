#include "installswap.h"

#include "install/installedfiles.h"
#include "install/installfilesystem.h"
#include "install/installfolders.h"
#include "install/privatefolder.h"
#include "log/logging.h"
#include "log/supportlog.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

using EntryType = InstallFileSystem::EntryType;

QString join(const QString &root, const QString &relative)
{
    return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
}

QString childOf(const QString &relative, const QString &name)
{
    return relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
}

QString parentOf(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// Files of an earlier update that the moving aside replaces wait here, beside the aside
// folder and so on its file system, until the swap has ended.
QString replacedFolderOf(const QString &asideFolder)
{
    return asideFolder + QStringLiteral(".replaced");
}

// The copies of the files that stay in the installation wait here until the swap has placed
// every new file; only then do they join the aside folder. An undo just removes them.
QString copiesFolderOf(const QString &asideFolder)
{
    return asideFolder + QStringLiteral(".copies");
}

// Whether path is one of folders or below one of them.
bool isInside(const QString &path, const QSet<QString> &folders)
{
    if (folders.isEmpty())
        return false;
    for (QString at = path; !at.isEmpty(); at = parentOf(at)) {
        if (folders.contains(at))
            return true;
    }
    return false;
}

QStringList reversed(QStringList list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

// The real folders below root, parents first, each folder's entries by name; with
// visibleOnly the same folders that the moving aside walks through, hidden ones left out.
void collectFolders(const QString &root, const QString &relative, bool visibleOnly,
                    QStringList *folders)
{
    QDir::Filters filters = QDir::Dirs | QDir::NoDotAndDotDot;
    if (!visibleOnly)
        filters |= QDir::Hidden | QDir::System;
    const QFileInfoList entries = InstallFolders::entriesOf(join(root, relative), filters);
    for (const QFileInfo &entry : entries) {
        if (!InstallFolders::isRealFolder(entry))
            continue;
        const QString folder = childOf(relative, entry.fileName());
        *folders += folder;
        collectFolders(root, folder, visibleOnly, folders);
    }
}

// The first path of the journal that is not clean; empty when all are.
QString uncleanPath(const InstallJournal::Contents &contents)
{
    const InstallJournal::Plan &plan = contents.plan;
    for (const QStringList *paths : { &plan.keptFolders, &plan.emptiedFolders, &plan.asideFiles,
                                      &plan.stayingFiles, &plan.newFolders, &plan.newFiles,
                                      &contents.madeAsideFolders }) {
        for (const QString &path : *paths) {
            // The aside folder itself is the one folder a swap may make by an empty path.
            const bool asideFolder = path.isEmpty() && paths == &contents.madeAsideFolders;
            if (!asideFolder && !InstallFolders::isCleanRelativePath(path))
                return path.isEmpty() ? QStringLiteral("(empty)") : path;
        }
    }
    return QString();
}

// Which files of the previous installation stay where they are: those the record of installed
// files does not name, unless the package takes their path (a file of the same name wins, as
// does a package file or folder where one of its folders or the file itself stands).
QStringList stayingFilesOf(const QStringList &asideFiles, const InstalledFiles &installed,
                           const QStringList &newFolders, const QStringList &newFiles)
{
    if (installed.state() != InstalledFiles::State::Recorded)
        return QStringList();
    QSet<QString> stagedFiles;
    for (const QString &file : newFiles)
        stagedFiles.insert(InstalledFiles::keyOf(file));
    QSet<QString> stagedFolders;
    for (const QString &folder : newFolders)
        stagedFolders.insert(InstalledFiles::keyOf(folder));
    const auto takenByPackage = [&](const QString &file) {
        const QString key = InstalledFiles::keyOf(file);
        if (stagedFiles.contains(key) || stagedFolders.contains(key))
            return true;
        for (QString folder = parentOf(key); !folder.isEmpty(); folder = parentOf(folder)) {
            if (stagedFiles.contains(folder))
                return true;
        }
        return false;
    };
    QStringList staying;
    for (const QString &file : asideFiles) {
        if (!installed.contains(file) && !takenByPackage(file))
            staying += file;
    }
    return staying;
}

} // namespace

InstallSwap::InstallSwap(InstallFileSystem &fileSystem, const InstallLocations &locations)
    : m_fileSystem(fileSystem)
    , m_locations(locations)
{
}

InstallJournal::Plan InstallSwap::plan() const
{
    return plan(InstalledFiles::read(m_locations.installFolder));
}

InstallJournal::Plan InstallSwap::plan(const InstalledFiles &installed) const
{
    InstallJournal::Plan plan;
    plan.installFolder = m_locations.installFolder;
    plan.asideFolder = m_locations.asideFolder;
    plan.installFolderExisted = m_fileSystem.entryType(plan.installFolder) == EntryType::Folder;
    InstallFolders::collectTree(m_locations.stagingFolder(), &plan.newFolders, &plan.newFiles);
    if (!plan.installFolderExisted)
        return plan;

    collectFolders(plan.installFolder, QString(), false, &plan.keptFolders);
    QStringList visibleFolders;
    collectFolders(plan.installFolder, QString(), true, &visibleFolders);
    // A folder the package brings again may as well stay.
    const QSet<QString> staged(plan.newFolders.cbegin(), plan.newFolders.cend());
    for (const QString &folder : reversed(visibleFolders)) {
        if (!staged.contains(folder))
            plan.emptiedFolders += folder;
    }
    // The order of the "true"/"false" lines is the order in which this lists the files.
    const QDir installFolder(plan.installFolder);
    for (const QString &file : InstallFolders::collectFiles(plan.installFolder))
        plan.asideFiles += installFolder.relativeFilePath(file);
    plan.stayingFiles = stayingFilesOf(plan.asideFiles, installed, plan.newFolders, plan.newFiles);
    return plan;
}

InstallResult InstallSwap::run(const InstallJournal::Plan &plan)
{
    switch (m_fileSystem.entryType(plan.installFolder)) {
    case EntryType::Link:
        return InstallResult::linkInTheWay(plan.installFolder);
    case EntryType::File:
    case EntryType::Other:
        return InstallResult::fileInTheWay(plan.installFolder);
    case EntryType::Folder:
    case EntryType::Missing:
        break;
    }

    InstallJournal journal(m_fileSystem, m_locations.journalPath());
    if (!journal.create(plan))
        return InstallResult::writeFailed(m_locations.journalPath(), QStringLiteral("journal not written"));

    m_knownFolders.clear();
    m_madeAsideFolders.clear();
    moveAllAside(plan, journal);
    removeEmptiedFolders(plan);

    InstallResult result = place(plan, journal);
    if (result.succeeded()) {
        if (journal.end(InstallJournal::Ending::Placed)) {
            journal.close();
            finishPlaced(plan);
        }
        return result;
    }

    const bool undone = undo(plan, m_madeAsideFolders);
    if (undone && journal.end(InstallJournal::Ending::Undone)) {
        journal.close();
        removeWorkFolder(plan);
        return result;
    }
    // What made the swap fail may still stand in the way of the undo: the player learns that
    // the installation is incomplete, and the next try, or start, undoes the rest first.
    return InstallResult::recoveryFailed(plan.installFolder,
                                         result.detail() + QStringLiteral("; the undo is incomplete"));
}

InstallSwap::Recovery InstallSwap::recover()
{
    m_problem.clear();
    if (m_fileSystem.entryType(m_locations.workFolder) != EntryType::Folder)
        return Recovery::NothingFound;
    // Another user who could write there could have planted the journal, or anything that the
    // removal of a staging folder would take for ours.
    if (!PrivateFolder::isPrivate(m_locations.workFolder, &m_problem))
        return Recovery::Failed;
    if (m_fileSystem.entryType(m_locations.journalPath()) == EntryType::Missing) {
        // Nothing was moved before the journal existed, and what a swap keeps aside is gone
        // before its journal: what is there is a staging folder.
        if (m_fileSystem.removeTree(replacedFolderOf(m_locations.asideFolder))
            && m_fileSystem.removeTree(copiesFolderOf(m_locations.asideFolder))
            && m_fileSystem.removeTree(m_locations.workFolder))
            return Recovery::StagingRemoved;
        m_problem = QStringLiteral("cannot remove ") + m_locations.workFolder;
        return Recovery::Failed;
    }

    InstallJournal::Contents contents;
    if (!acceptJournal(&contents))
        return Recovery::Failed;

    InstallJournal journal(m_fileSystem, m_locations.journalPath());
    m_knownFolders.clear();
    switch (contents.ending) {
    case InstallJournal::Ending::Placed:
        finishPlaced(contents.plan);
        return Recovery::FinishedNew;
    case InstallJournal::Ending::Undone:
        removeWorkFolder(contents.plan);
        return Recovery::RestoredPrevious;
    case InstallJournal::Ending::Open:
        break;
    }

    if (everyFilePlaced(contents.plan)) {
        if (journal.reopen() && journal.end(InstallJournal::Ending::Placed)) {
            journal.close();
            finishPlaced(contents.plan);
        }
        return Recovery::FinishedNew;
    }
    if (!undo(contents.plan, contents.madeAsideFolders)) {
        m_problem = QStringLiteral("the previous installation cannot be put back in ") + m_locations.installFolder;
        return Recovery::Failed;
    }
    if (journal.reopen() && journal.end(InstallJournal::Ending::Undone)) {
        journal.close();
        removeWorkFolder(contents.plan);
    }
    return Recovery::RestoredPrevious;
}

// Only a journal this run could have written is followed: of this installation, with this
// run's aside folder, every path inside them.
bool InstallSwap::acceptJournal(InstallJournal::Contents *contents)
{
    const QString journal = m_locations.journalPath();
    if (m_fileSystem.entryType(journal) != EntryType::File || !InstallJournal::read(journal, contents)) {
        m_problem = QStringLiteral("damaged journal ") + journal;
        return false;
    }
    const QString installFolder = QDir::cleanPath(contents->plan.installFolder);
    const QString asideFolder = QDir::cleanPath(contents->plan.asideFolder);
    if (installFolder != m_locations.installFolder)
        m_problem = QStringLiteral("the journal is of another installation: ") + installFolder;
    else if (asideFolder != m_locations.asideFolder)
        m_problem = QStringLiteral("the journal names another aside folder: ") + asideFolder;
    else if (const QString path = uncleanPath(*contents); !path.isEmpty())
        m_problem = QStringLiteral("the journal names a path outside the installation: ") + path;
    else
        return true;
    return false;
}

// Every folder from root down to root/relativeFolder must be a real folder; missing ones
// are made. Anything else on the way stops it, a link above all: it would lead elsewhere.
InstallResult InstallSwap::ensureFolders(const QString &root, const QString &relativeFolder,
                                         const std::function<void(const QString &)> &aboutToMake)
{
    QString relative;
    const QStringList components = relativeFolder.isEmpty()
            ? QStringList()
            : relativeFolder.split(QLatin1Char('/'));
    for (int depth = -1; depth < components.size(); ++depth) {
        if (depth >= 0)
            relative = childOf(relative, components[depth]);
        const QString path = join(root, relative);
        if (m_knownFolders.contains(path))
            continue;
        const QString shown = relative.isEmpty() ? root : relative;
        switch (m_fileSystem.entryType(path)) {
        case EntryType::Folder:
            break;
        case EntryType::Missing:
            if (aboutToMake)
                aboutToMake(relative);
            if (!m_fileSystem.makeFolder(path))
                return InstallResult::writeFailed(shown, QStringLiteral("cannot create folder ") + path);
            break;
        case EntryType::Link:
            return InstallResult::linkInTheWay(shown);
        case EntryType::File:
        case EntryType::Other:
            return InstallResult::fileInTheWay(shown);
        }
        m_knownFolders.insert(path);
    }
    return InstallResult::installed();
}

// As the previous installation was always moved aside: a file already at the destination
// (from an earlier update) is replaced, a folder there makes the move fail. A file that
// cannot move stays where it is. The replaced file is kept until the swap has ended.
bool InstallSwap::moveAside(const InstallJournal::Plan &plan, int index, InstallJournal &journal)
{
    const QString &file = plan.asideFiles[index];
    if (!ensureAsideFolders(plan, file, journal))
        return false;
    const QString destination = join(plan.asideFolder, file);
    const EntryType existing = m_fileSystem.entryType(destination);
    return existing != EntryType::Folder && (existing == EntryType::Missing || keepReplaced(plan, file))
            && m_fileSystem.moveAcross(join(plan.installFolder, file), destination);
}

// A file that no package installed stays; the aside folder gets a copy of it, so that it still
// holds the whole previous installation. The copy waits beside the aside folder until the new
// files are in place (see mergeCopies()); a folder at its place in the aside folder makes it
// fail, as it makes a move fail.
bool InstallSwap::copyAside(const InstallJournal::Plan &plan, int index, InstallJournal &journal)
{
    const QString &file = plan.asideFiles[index];
    const QString copiesFolder = copiesFolderOf(plan.asideFolder);
    const QString copy = join(copiesFolder, file);
    return ensureAsideFolders(plan, file, journal)
            && m_fileSystem.entryType(join(plan.asideFolder, file)) != EntryType::Folder
            && ensureFolders(copiesFolder, parentOf(file)).succeeded()
            && m_fileSystem.entryType(copy) == EntryType::Missing
            && m_fileSystem.copy(join(plan.installFolder, file), copy);
}

// The folders that are to hold file in the aside folder, each written down before it is
// made, so that an undo after a crash finds it too.
bool InstallSwap::ensureAsideFolders(const InstallJournal::Plan &plan, const QString &file, InstallJournal &journal)
{
    const auto recordFolder = [this, &journal](const QString &folder) {
        m_madeAsideFolders += folder;
        journal.recordMadeAsideFolder(folder);
    };
    return ensureFolders(plan.asideFolder, parentOf(file), recordFolder).succeeded();
}

// The player's own files are copied aside, the package's moved. The debug output keeps its
// line per file; the support log gets one for them all, naming only the files that stayed.
void InstallSwap::moveAllAside(const InstallJournal::Plan &plan, InstallJournal &journal)
{
    const QSet<QString> staying(plan.stayingFiles.cbegin(), plan.stayingFiles.cend());
    int copied = 0;
    QStringList stayed;
    {
        const SupportLog::PerFileLinesSummarized summarized;
        for (int index = 0; index < plan.asideFiles.size(); ++index) {
            const bool copy = staying.contains(plan.asideFiles[index]);
            const bool aside = copy ? copyAside(plan, index, journal) : moveAside(plan, index, journal);
            qDebug() << aside;
            journal.recordMovedAside(index, aside);
            if (!aside)
                stayed += plan.asideFiles[index];
            else if (copy)
                ++copied;
        }
    }
    QString line = QStringLiteral("files moved aside: %1").arg(plan.asideFiles.size() - stayed.size() - copied);
    if (copied > 0)
        line += QStringLiteral(", copied aside: %1").arg(copied);
    if (!stayed.isEmpty())
        line += QStringLiteral("; could not move: %1").arg(stayed.join(QStringLiteral(", ")));
    qCInfo(lcSupport).noquote() << line;
}

bool InstallSwap::keepReplaced(const InstallJournal::Plan &plan, const QString &file)
{
    const QString replacedFolder = replacedFolderOf(plan.asideFolder);
    const QString kept = join(replacedFolder, file);
    return ensureFolders(replacedFolder, parentOf(file)).succeeded()
            && m_fileSystem.entryType(kept) == EntryType::Missing
            && m_fileSystem.rename(join(plan.asideFolder, file), kept);
}

void InstallSwap::removeEmptiedFolders(const InstallJournal::Plan &plan)
{
    // Deepest first; a folder still holding a file that stayed (or a hidden one) stays too.
    for (const QString &folder : plan.emptiedFolders)
        m_fileSystem.removeFolder(join(plan.installFolder, folder));
    m_knownFolders.clear();
}

InstallResult InstallSwap::place(const InstallJournal::Plan &plan, InstallJournal &journal)
{
    InstallResult result = ensureFolders(plan.installFolder, QString());
    // A new installation folder is only this user's to change, wherever it is made.
    if (result.succeeded() && !plan.installFolderExisted)
        PrivateFolder::restrictWriting(plan.installFolder);
    const QSet<QString> movedWhole = result.succeeded() ? placeNewFoldersWhole(plan) : QSet<QString>();
    for (int index = 0; result.succeeded() && index < plan.newFolders.size(); ++index) {
        if (!isInside(plan.newFolders[index], movedWhole))
            result = ensureFolders(plan.installFolder, plan.newFolders[index]);
    }
    for (int index = 0; result.succeeded() && index < plan.newFiles.size(); ++index) {
        if (!isInside(plan.newFiles[index], movedWhole))
            result = placeFile(plan.newFiles[index]);
        if (result.succeeded())
            journal.recordPlaced(index);
    }
    return result;
}

// A staged folder that the installation does not have goes into place in one rename, with
// all it holds, instead of file by file: a first installation, or a new folder of many files,
// costs a handful of steps (each file's own rename may take a virus scanner's look on
// Windows). Its files stay in the journal one by one, so that an undo, or a recovery, takes
// them back or finds them placed as if they had moved one at a time. A folder that does not
// move (a file in it held open, say) is placed file by file after. Returns the folders moved.
QSet<QString> InstallSwap::placeNewFoldersWhole(const InstallJournal::Plan &plan)
{
    QSet<QString> moved;
    // Parents come before their folders: a folder inside one moved is gone from the staging.
    for (const QString &folder : plan.newFolders) {
        if (isInside(folder, moved))
            continue;
        const QString destination = join(plan.installFolder, folder);
        if (m_fileSystem.entryType(destination) != EntryType::Missing)
            continue;
        if (!ensureFolders(plan.installFolder, parentOf(folder)).succeeded())
            continue; // placed file by file, which reports what stands in the way
        if (m_fileSystem.rename(join(m_locations.stagingFolder(), folder), destination)) {
            moved.insert(folder);
            m_knownFolders.insert(destination);
        }
    }
    return moved;
}

InstallResult InstallSwap::placeFile(const QString &file)
{
    const QString installFolder = m_locations.installFolder;
    InstallResult result = ensureFolders(installFolder, parentOf(file));
    if (!result.succeeded())
        return result;

    const QString destination = join(installFolder, file);
    const EntryType existing = m_fileSystem.entryType(destination);
    if (existing == EntryType::Folder)
        return InstallResult::folderInTheWay(file);
    if (existing != EntryType::Missing) {
        // Kept until the swap ends, so that an undo can put it back.
        result = ensureFolders(m_locations.displacedFolder(), parentOf(file));
        if (!result.succeeded())
            return InstallResult::writeFailed(m_locations.displacedFolder(), result.detail());
        if (!m_fileSystem.rename(destination, join(m_locations.displacedFolder(), file)))
            return InstallResult::fileInUse(file, QStringLiteral("cannot move the installed file away: ") + destination);
    }
    if (!m_fileSystem.rename(join(m_locations.stagingFolder(), file), destination)) {
        const QString detail = QStringLiteral("cannot move the new file into place: ") + destination;
        return existing != EntryType::Missing ? InstallResult::fileInUse(file, detail)
                                              : InstallResult::writeFailed(file, detail);
    }
    return InstallResult::installed();
}

// Every test looks at what is there, not at what the journal says was done, so an undo
// that is cut short can simply run again.
bool InstallSwap::undo(const InstallJournal::Plan &plan, const QStringList &madeAsideFolders)
{
    const QString staging = m_locations.stagingFolder();
    const QString displaced = m_locations.displacedFolder();
    bool complete = true;
    m_knownFolders.clear();

    const QStringList newFiles = reversed(plan.newFiles);
    for (const QString &file : newFiles) {
        const QString installed = join(plan.installFolder, file);
        const QString staged = join(staging, file);
        if (m_fileSystem.entryType(staged) != EntryType::Missing
            || m_fileSystem.entryType(installed) == EntryType::Missing)
            continue;
        complete &= ensureFolders(staging, parentOf(file)).succeeded()
                && m_fileSystem.rename(installed, staged);
    }
    for (const QString &file : newFiles) {
        const QString kept = join(displaced, file);
        if (m_fileSystem.entryType(kept) == EntryType::Missing)
            continue;
        const QString installed = join(plan.installFolder, file);
        complete &= m_fileSystem.entryType(installed) == EntryType::Missing
                && ensureFolders(plan.installFolder, parentOf(file)).succeeded()
                && m_fileSystem.rename(kept, installed);
    }

    const QSet<QString> kept(plan.keptFolders.cbegin(), plan.keptFolders.cend());
    for (const QString &folder : reversed(plan.newFolders)) {
        if (!kept.contains(folder))
            m_fileSystem.removeFolder(join(plan.installFolder, folder));
    }
    if (!plan.installFolderExisted) {
        m_fileSystem.removeFolder(plan.installFolder);
        return complete;
    }
    m_knownFolders.clear();
    for (const QString &folder : reversed(plan.emptiedFolders)) {
        if (m_fileSystem.entryType(join(plan.installFolder, folder)) == EntryType::Missing)
            complete &= ensureFolders(plan.installFolder, folder).succeeded();
    }

    const QString replacedFolder = replacedFolderOf(plan.asideFolder);
    for (const QString &file : reversed(plan.asideFiles)) {
        const QString installed = join(plan.installFolder, file);
        const QString aside = join(plan.asideFolder, file);
        if (m_fileSystem.entryType(installed) == EntryType::Missing
            && m_fileSystem.entryType(aside) != EntryType::Missing) {
            complete &= ensureFolders(plan.installFolder, parentOf(file)).succeeded()
                    && m_fileSystem.moveAcross(aside, installed);
        }
        const QString replaced = join(replacedFolder, file);
        if (m_fileSystem.entryType(replaced) != EntryType::Missing) {
            complete &= m_fileSystem.entryType(aside) == EntryType::Missing
                    && m_fileSystem.rename(replaced, aside);
        }
    }
    for (const QString &folder : reversed(madeAsideFolders))
        m_fileSystem.removeFolder(join(plan.asideFolder, folder));
    return complete;
}

bool InstallSwap::everyFilePlaced(const InstallJournal::Plan &plan) const
{
    for (const QString &file : plan.newFiles) {
        if (m_fileSystem.entryType(join(m_locations.stagingFolder(), file)) != EntryType::Missing
            || m_fileSystem.entryType(join(plan.installFolder, file)) == EntryType::Missing)
            return false;
    }
    return true;
}

void InstallSwap::finishPlaced(const InstallJournal::Plan &plan)
{
    mergeCopies(plan);
    removeWorkFolder(plan);
}

// Every new file is in place: the copies of the files that stayed take their places in the
// aside folder, over what an earlier update left there. Each step looks at what is there, so
// that a recovery can run it again after a crash.
void InstallSwap::mergeCopies(const InstallJournal::Plan &plan)
{
    const QString copiesFolder = copiesFolderOf(plan.asideFolder);
    if (plan.stayingFiles.isEmpty() || m_fileSystem.entryType(copiesFolder) != EntryType::Folder)
        return;
    m_knownFolders.clear();
    for (const QString &file : plan.stayingFiles) {
        const QString copy = join(copiesFolder, file);
        if (m_fileSystem.entryType(copy) == EntryType::Missing)
            continue;
        const QString destination = join(plan.asideFolder, file);
        const EntryType existing = m_fileSystem.entryType(destination);
        if (existing == EntryType::Folder || !ensureFolders(plan.asideFolder, parentOf(file)).succeeded())
            continue;
        if (existing == EntryType::Missing || m_fileSystem.removeEntry(destination))
            m_fileSystem.rename(copy, destination);
    }
}

// Once the journal says how the swap ended, nothing kept for an undo is needed. The
// journal goes last but for its folder: without it, a start takes what is left for garbage.
void InstallSwap::removeWorkFolder(const InstallJournal::Plan &plan)
{
    if (!m_fileSystem.removeTree(replacedFolderOf(plan.asideFolder))
        || !m_fileSystem.removeTree(copiesFolderOf(plan.asideFolder)))
        return;
    m_fileSystem.removeTree(m_locations.stagingFolder());
    m_fileSystem.removeTree(m_locations.displacedFolder());
    m_fileSystem.removeEntry(m_locations.journalPath());
    m_fileSystem.removeTree(m_locations.workFolder);
}
