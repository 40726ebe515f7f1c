#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

// The outcome of checking a downloaded package against its detached signature.
struct VerificationResult
{
    enum class Status {
        Ok,
        Missing,            // no signature file could be fetched
        Malformed,          // the signature file (or the configured key) is not in minisign's format
        WrongKeyId,         // signed with a key other than the configured one
        BadSignature,       // the package is not the file that was signed
        BadTrustedComment,  // the trusted comment is not the one that was signed
        OlderThanInstalled, // validly signed, but older than the installed package
        OlderVersion,       // validly signed, but of a lower version than the installed release
        BeforeBuildFloor,   // validly signed before the oldest time the build accepts, none installed
        NoTimestamp,        // validly signed without a timestamp
        TimestampUnreadable, // the installed package's timestamp cannot be read: nothing may pass for newer
        VersionUnreadable,  // the installed release's version cannot be read: nothing may pass for newer
        NoVersion,          // the trusted comment has no version, and the build requires one
        RevokedKey,         // signed with a key that the key list revokes
        WrongProduct,       // the trusted comment names another product, or none where one is required
        WrongChannel,       // the trusted comment names another channel, or none where one is required
        NoExpiry,           // the trusted comment has no expiry, and the build requires one
        Expired,            // the signature's expiry has passed: a stale release, replayed
        FromTheFuture,      // signed with a timestamp more than a day ahead of this clock
        KeyListMissing,     // the server has no key list (or no signature of it)
        KeyListMalformed,   // the key list is not in its format, or its signature not in minisign's
        KeyListUnsigned,    // the key list is not signed by a root key
        KeyListRolledBack,  // the key list is older than one this installation has accepted
    };

    Status status = Status::Malformed;
    QString detail;                  // what exactly was wrong, for one debug line
    std::optional<qint64> timestamp; // the signed timestamp, once the signature is proven
    QByteArray version;              // the signed version, once proven; empty: none
    // The version of a newer key list, proven, that the installation is still to record with
    // the package's files: none was there to record it in at once.
    std::optional<qint64> keyListVersion;

    bool isOk() const { return status == Status::Ok; }

    // The one debug line of a refusal, e.g.
    // "Package signature: wrong key id: signed with key 1234..., expected 5678...".
    QString debugLine() const;

    static QString statusName(Status status);
    static VerificationResult failure(Status status, const QString &detail);
};

Q_DECLARE_METATYPE(VerificationResult)
