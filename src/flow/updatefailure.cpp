/*
 * Translates the results of the download and installation layers into the one failure type that
 * the flow reports. Each factory picks the reason through its own reasonOf() overload and copies
 * the figures that its source has; the other fields keep their defaults. A cause without a reason
 * of its own ends in a general one: Network for a download, WriteFailed for an installation.
 */
#include "updatefailure.h"

#include "download/downloaderror.h"
#include "install/installresult.h"

#include <QMetaEnum>

namespace {

UpdateFailure::Reason reasonOf(DownloadFailure failure)
{
    using Reason = UpdateFailure::Reason;
    // There is no default label, so a compiler that checks enum switches can point out a
    // DownloadFailure value added later and not mapped here.
    switch (failure) {
    case DownloadFailure::InvalidUrl:
        return Reason::InvalidUrl;
    case DownloadFailure::FileError:
        return Reason::DownloadFileError;
    case DownloadFailure::DiskFull:
        return Reason::DownloadDiskFull;
    case DownloadFailure::ConnectionRefused:
        return Reason::ConnectionRefused;
    case DownloadFailure::ConnectionClosed:
        return Reason::ConnectionClosed;
    case DownloadFailure::HostNotFound:
        return Reason::HostNotFound;
    case DownloadFailure::TimedOut:
        return Reason::TimedOut;
    case DownloadFailure::Stalled:
        return Reason::Stalled;
    case DownloadFailure::HttpStatus:
        return Reason::HttpStatus;
    case DownloadFailure::Tls:
        return Reason::Tls;
    case DownloadFailure::RedirectRefused:
        return Reason::RedirectRefused;
    case DownloadFailure::TooLarge:
        return Reason::TooLarge;
    case DownloadFailure::SignatureMissing:
        return Reason::SignatureMissing;
    case DownloadFailure::SignatureInvalid:
        return Reason::SignatureInvalid;
    case DownloadFailure::SignatureExpired:
        return Reason::SignatureExpired;
    case DownloadFailure::WrongProduct:
        return Reason::WrongProduct;
    case DownloadFailure::TimestampUnreadable:
        return Reason::TimestampUnreadable;
    case DownloadFailure::OlderThanInstalled:
        return Reason::OlderThanInstalled;
    case DownloadFailure::OlderThanUpdater:
        return Reason::OlderThanUpdater;
    case DownloadFailure::VersionUnreadable:
        return Reason::VersionUnreadable;
    case DownloadFailure::VersionMissing:
        return Reason::VersionMissing;
    case DownloadFailure::Other:
        break;
    }
    return Reason::Network;
}

UpdateFailure::Reason reasonOf(const InstallResult &result)
{
    using Reason = UpdateFailure::Reason;
    // Asked before the outcome, whatever that is: an installation that still needs recovery must
    // be reported as such, since UpdateFlow::outcome() derives its exit code from this reason.
    if (result.needsRecovery())
        return Reason::InstallationIncomplete;
    switch (result.outcome()) {
    case InstallResult::Outcome::PackageRefused:
        return Reason::PackageRefused;
    case InstallResult::Outcome::UnpackFailed:
        return Reason::UnpackFailed;
    case InstallResult::Outcome::NoSpace:
        return Reason::NoSpace;
    case InstallResult::Outcome::FileInUse:
        return Reason::FileInUse;
    case InstallResult::Outcome::PathBlocked:
        switch (result.obstacle()) {
        case InstallResult::Obstacle::Folder:
            return Reason::FolderInTheWay;
        case InstallResult::Obstacle::Link:
            return Reason::LinkInTheWay;
        case InstallResult::Obstacle::File:
        // An obstacle of unknown kind is worded as a file in the way.
        case InstallResult::Obstacle::None:
            return Reason::FileInTheWay;
        }
        break;
    // Installed and Cancelled are no failures; they are listed to complete the switch and would
    // come out as WriteFailed, so a caller has to sort them out first, as
    // UpdateFlow::installEnded() does for a cancelled run.
    case InstallResult::Outcome::Installed:
    case InstallResult::Outcome::Cancelled:
    case InstallResult::Outcome::WriteFailed:
        break;
    }
    return Reason::WriteFailed;
}

} // namespace

UpdateFailure UpdateFailure::fromDownload(const DownloadError &error)
{
    UpdateFailure failure;
    failure.reason = reasonOf(error.failure);
    // Copied whatever the reason is; it has a meaning for the reader only with HttpStatus. The
    // server's retry wait is not carried over: RetrySchedule takes it from the DownloadError
    // itself.
    failure.httpStatus = error.httpStatus;
    failure.detail = error.detail;
    return failure;
}

UpdateFailure UpdateFailure::fromInstallation(const InstallResult &result)
{
    UpdateFailure failure;
    failure.reason = reasonOf(result);
    failure.path = result.path();
    // Both byte counts are copied for any outcome, but belong to NoSpace.
    failure.neededBytes = result.neededBytes();
    failure.availableBytes = result.availableBytes();
    failure.detail = result.detail();
    return failure;
}

QString UpdateFailure::reasonName() const
{
    // The lookup works through the Q_ENUM registration in the header, so the log shows the
    // enumerator's spelling, such as "TimedOut", and renaming one changes the log. A number that
    // is no enumerator gives an empty name.
    return QString::fromLatin1(QMetaEnum::fromType<Reason>().valueToKey(int(reason)));
}
