#pragma once

#include "install/installjournal.h"
#include "install/installlocations.h"
#include "install/installresult.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>

class InstallFileSystem;
class InstalledFiles;

// Replaces the installation with the staged package, under a journal.
//
// The previous installation's visible files go to the aside folder one by one, each with its
// "true"/"false" debug line, as they always have; a file that cannot move stays where it is.
// Where the installation records which files its package installed (InstalledFiles), a file
// it does not name stays where it is and is copied aside instead, its copy joining the aside
// folder once every new file is in place.
// Then every staged file is renamed into the installation folder; whatever still stands at
// its path (a hidden file, a file that could not move aside, a link) is first renamed into
// the work folder, so that it can come back. A step that cannot be done undoes every step
// before it. No step writes through a link: a link met where a folder must be is an error,
// a link at a file's own path is moved like a file.
class InstallSwap
{
    Q_GADGET

public:
    enum class Recovery {
        NothingFound,     // no journal and no work folder
        StagingRemoved,   // an unpacking had been cut short; its staging folder is gone
        FinishedNew,      // the swap had placed every file: the new installation stays
        RestoredPrevious, // the previous installation is back in place
        Failed,           // the journal is damaged or a step could not be undone; left as found
    };
    Q_ENUM(Recovery)

    InstallSwap(InstallFileSystem &fileSystem, const InstallLocations &locations);

    // What the swap of the staged package over the current installation will do, given what
    // the installation records of its files (read from it by the first).
    InstallJournal::Plan plan() const;
    InstallJournal::Plan plan(const InstalledFiles &installed) const;
    // Runs the plan. Installed, or a failure with every step undone.
    InstallResult run(const InstallJournal::Plan &plan);
    // Finishes or undoes a swap that a crash interrupted; safe to interrupt in turn. A work
    // folder that another user could have written, or a journal that names anything but this
    // installation, this run's aside folder and paths inside them, is left alone: Failed.
    Recovery recover();
    // Why the last recover() failed, for the log.
    QString problem() const { return m_problem; }

private:
    bool acceptJournal(InstallJournal::Contents *contents);
    InstallResult ensureFolders(const QString &root, const QString &relativeFolder,
                                const std::function<void(const QString &)> &aboutToMake = {});
    void moveAllAside(const InstallJournal::Plan &plan, InstallJournal &journal);
    bool moveAside(const InstallJournal::Plan &plan, int index, InstallJournal &journal);
    bool copyAside(const InstallJournal::Plan &plan, int index, InstallJournal &journal);
    bool ensureAsideFolders(const InstallJournal::Plan &plan, const QString &file, InstallJournal &journal);
    bool keepReplaced(const InstallJournal::Plan &plan, const QString &file);
    void removeEmptiedFolders(const InstallJournal::Plan &plan);
    InstallResult place(const InstallJournal::Plan &plan, InstallJournal &journal);
    QSet<QString> placeNewFoldersWhole(const InstallJournal::Plan &plan);
    InstallResult placeFile(const QString &file);
    bool undo(const InstallJournal::Plan &plan, const QStringList &madeAsideFolders);
    bool everyFilePlaced(const InstallJournal::Plan &plan) const;
    void finishPlaced(const InstallJournal::Plan &plan);
    void mergeCopies(const InstallJournal::Plan &plan);
    void removeWorkFolder(const InstallJournal::Plan &plan);

    InstallFileSystem &m_fileSystem;
    InstallLocations m_locations;
    QSet<QString> m_knownFolders;    // checked to be real folders since the last change
    QStringList m_madeAsideFolders;  // made in the aside folder by this swap
    QString m_problem;
};
