#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// How an installation ended: the outcome, the file or folder concerned and the figures that
// explain it, and for the log what failed and how. Whoever shows it words it.
class InstallResult
{
    Q_GADGET

public:
    enum class Outcome {
        Installed,      // the new installation is in place
        Cancelled,      // stopped before the swap; the previous installation is untouched
        PackageRefused, // not a package this program installs; nothing changed
        UnpackFailed,   // the package could not be unpacked; nothing changed
        NoSpace,        // too little room for the unpacked package; nothing changed
        FileInUse,      // an installed file could not be replaced; every step undone
        PathBlocked,    // a folder, a file or a link stands where the package needs the path
        WriteFailed,    // the installation's own files or folders could not be written
    };
    Q_ENUM(Outcome)
    // What stands in the way of a PathBlocked installation.
    enum class Obstacle { None, Folder, File, Link };

    InstallResult() = default;

    static InstallResult installed();
    static InstallResult cancelled();
    static InstallResult packageRefused(int zipCode, const QString &detail);
    static InstallResult unpackFailed(int zipCode, const QString &detail);
    static InstallResult noSpace(qint64 neededBytes, qint64 availableBytes);
    static InstallResult fileInUse(const QString &file, const QString &detail);
    static InstallResult folderInTheWay(const QString &path);
    static InstallResult fileInTheWay(const QString &path);
    static InstallResult linkInTheWay(const QString &path);
    static InstallResult writeFailed(const QString &path, const QString &detail);
    // An interrupted or failed swap whose undo cannot complete: the installation folder holds
    // part of each installation, and the journal beside it is kept for the next try.
    static InstallResult recoveryFailed(const QString &installFolder, const QString &detail);

    Outcome outcome() const { return m_outcome; }
    Obstacle obstacle() const { return m_obstacle; }
    // The file or folder concerned, relative to the installation where it lies there.
    QString path() const { return m_path; }
    // With NoSpace: the room the unpacked package needs, and what the file system has.
    qint64 neededBytes() const { return m_neededBytes; }
    qint64 availableBytes() const { return m_availableBytes; }
    // For the log: what failed, where and how.
    QString detail() const { return m_detail; }
    // The extraction's result code: 0, or negative when the package was refused or failed to
    // unpack (the "Zip ret: " line and the failure box report it).
    int zipCode() const { return m_zipCode; }

    bool succeeded() const { return m_outcome == Outcome::Installed; }
    // A refused or failed package: the message box, then the end of the program.
    bool showsErrorBox() const;
    // Something the user can put right and try again.
    bool isRetryable() const;

    // The failed swap could not undo all of its steps; the journal left behind lets the
    // next start (or a retry) finish the undo.
    bool needsRecovery() const { return m_needsRecovery; }
    void setNeedsRecovery(bool needed) { m_needsRecovery = needed; }

private:
    InstallResult(Outcome outcome, const QString &path, const QString &detail, int zipCode = 0);

    Outcome m_outcome = Outcome::Installed;
    Obstacle m_obstacle = Obstacle::None;
    QString m_path;
    qint64 m_neededBytes = 0;
    qint64 m_availableBytes = 0;
    QString m_detail;
    int m_zipCode = 0;
    bool m_needsRecovery = false;
};

Q_DECLARE_METATYPE(InstallResult)
