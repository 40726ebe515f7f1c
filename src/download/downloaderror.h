#pragma once

#include <QMetaType>
#include <QString>

// Why one download attempt ended without a package. Transient failures are worth another
// attempt (which resumes from the bytes already on disk); final ones are not.
enum class DownloadFailure {
    InvalidUrl,        // the package URL does not parse
    FileError,         // the download file cannot be created, opened or renamed
    DiskFull,          // a write to the download file failed
    ConnectionRefused, // nothing listens at the server's address
    ConnectionClosed,  // reset, or closed before the declared end of the body
    HostNotFound,      // the server's name does not resolve
    TimedOut,          // connecting or a whole exchange took too long
    Stalled,           // no byte arrived for the stall time-out
    HttpStatus,        // the server answered with a status of 400 or more
    Tls,               // the secure connection could not be established or verified
    RedirectRefused,   // too many hops, a missing target, or a downgrade from HTTPS
    TooLarge,          // the body is larger than the worker was told to accept
    SignatureMissing,  // the package's signature could not be found on the server
    SignatureInvalid,  // the package is not proven by its signature, and was deleted
    SignatureExpired,  // the package's signature has expired: a stale release, and was deleted
    WrongProduct,      // the package was signed for another product or channel, and was deleted
    TimestampUnreadable, // the installed package's timestamp cannot be read; the package was deleted
    OlderThanInstalled, // the package is older than the installed one (by version or signing time), and was deleted
    OlderThanUpdater,  // the package was signed before the oldest time this build accepts, and was deleted
    VersionUnreadable, // the installed release's version cannot be read; the package was deleted
    VersionMissing,    // the package's signature states no version, which the build requires; it was deleted
    Other,             // anything else the network layer reports
};

struct DownloadError
{
    DownloadFailure failure = DownloadFailure::Other;
    QString detail;             // for the debug output: what the layer below said
    int httpStatus = 0;         // with HttpStatus
    int retryAfterSeconds = -1; // a Retry-After the server sent, or -1

    bool isTransient() const
    {
        switch (failure) {
        case DownloadFailure::ConnectionRefused:
        case DownloadFailure::ConnectionClosed:
        case DownloadFailure::HostNotFound:
        case DownloadFailure::TimedOut:
        case DownloadFailure::Stalled:
            return true;
        case DownloadFailure::HttpStatus:
            return httpStatus == 408 || httpStatus == 429 || httpStatus == 500 || httpStatus == 502
                    || httpStatus == 503 || httpStatus == 504;
        default:
            return false;
        }
    }
};

Q_DECLARE_METATYPE(DownloadError)
