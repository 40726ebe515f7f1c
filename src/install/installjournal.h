#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

class InstallFileSystem;

// The record of one swap, beside the installation, from which an interrupted swap is
// finished or undone at the next start. The plan is written and synced before the first
// move; each completed step is appended after it; a last line says how the swap ended.
// Paths inside the installation are relative and travel percent-encoded, one per line.
class InstallJournal
{
public:
    struct Plan
    {
        QString installFolder;
        QString asideFolder;
        bool installFolderExisted = false;
        QStringList keptFolders;    // every real folder of the previous installation, hidden ones too
        QStringList emptiedFolders; // visible folders the new package lacks, deepest first
        QStringList asideFiles;     // in the order they are moved aside
        // Those of asideFiles that no package installed: they stay in the installation and
        // are copied aside instead, in the same order.
        QStringList stayingFiles;
        QStringList newFolders;     // staged folders, parents first
        QStringList newFiles;       // staged files, in the order they are placed
    };

    enum class Ending { Open, Placed, Undone };

    struct Contents
    {
        Plan plan;
        QStringList madeAsideFolders; // folders the swap created in the aside folder, in order
        Ending ending = Ending::Open;
    };

    InstallJournal(InstallFileSystem &fileSystem, const QString &path);

    // Writes the plan durably and opens the journal for the steps that follow.
    bool create(const Plan &plan);
    // Opens an existing journal to append to it (recovery).
    bool reopen();
    bool recordMovedAside(int index, bool moved);
    bool recordMadeAsideFolder(const QString &folder);
    bool recordPlaced(int index);
    // Appends the ending; an undo's ending is synced to the disk.
    bool end(Ending ending);
    void close();

    // False when the journal is missing or damaged.
    static bool read(const QString &path, Contents *contents);

private:
    bool append(const QByteArray &line, bool durably = false);

    InstallFileSystem &m_fileSystem;
    QFile m_file;
};
