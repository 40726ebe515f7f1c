#pragma once

#include <QMetaType>
#include <QString>

class InstallResult;
struct DownloadError;

// What went wrong with an update, as the flow reports it: whoever shows it words the reason
// and its figures, the log keeps the detail. It names no worker's types, so that a window
// needs nothing from below the flow.
struct UpdateFailure
{
    Q_GADGET

public:
    enum class Reason {
        // The download, and the check of its signature
        InvalidUrl,        // the package URL does not parse
        DownloadFileError, // the download file cannot be created, opened or renamed
        DownloadDiskFull,  // a write to the download file failed
        ConnectionRefused,
        ConnectionClosed,
        HostNotFound,
        TimedOut,          // connecting or a whole exchange took too long
        Stalled,           // no byte arrived for the stall time-out
        HttpStatus,        // see httpStatus
        Tls,
        RedirectRefused,
        TooLarge,
        SignatureMissing,
        SignatureInvalid,
        SignatureExpired,  // a stale release replayed after its signature ran out
        WrongProduct,      // signed for another product or release channel
        TimestampUnreadable, // the installed package's timestamp cannot be read: nothing may pass
        OlderThanInstalled, // an older release than the installed one, by its version or signing time
        OlderThanUpdater,  // a release signed before the oldest time this updater accepts
        VersionUnreadable, // the installed release's version cannot be read: nothing may pass
        VersionMissing,    // a release without a version, where the build requires one
        Network,           // anything else the network layer reports
        // The installation; path names the file or folder, relative to the installation
        PackageRefused,
        UnpackFailed,
        NoSpace,           // see neededBytes and availableBytes
        FileInUse,
        FolderInTheWay,    // a folder stands where a file goes
        FileInTheWay,      // a file stands where a folder goes
        LinkInTheWay,      // a link stands where a folder goes
        WriteFailed,
        InstallationIncomplete, // an undo that cannot complete; path names the installation folder
    };
    Q_ENUM(Reason)

    Reason reason = Reason::Network;
    int httpStatus = 0;
    QString path;
    qint64 neededBytes = 0;
    qint64 availableBytes = 0;
    QString detail; // for the log: what the layer below said

    static UpdateFailure fromDownload(const DownloadError &error);
    static UpdateFailure fromInstallation(const InstallResult &result);

    // The reason's name, for the log.
    QString reasonName() const;
};

Q_DECLARE_METATYPE(UpdateFailure)
