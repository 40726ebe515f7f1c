#pragma once

#include <QMetaType>
#include <QString>

// How an installation ended: what the window shows and what the log keeps.
class InstallResult
{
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
    // For the status line; empty when there is nothing to say.
    QString userText() const { return m_userText; }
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
    InstallResult(Outcome outcome, const QString &userText, const QString &detail, int zipCode = 0);

    Outcome m_outcome = Outcome::Installed;
    QString m_userText;
    QString m_detail;
    int m_zipCode = 0;
    bool m_needsRecovery = false;
};

Q_DECLARE_METATYPE(InstallResult)
