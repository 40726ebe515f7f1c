#pragma once

#include "publishstatus.h"
#include "releasekeys.h"

#include "verify/minisignsecretkey.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Writes a key list (Tolva.keys, in the format KeyList reads) and its signature by a root key
// (Tolva.keys.minisig) into an output folder: the one task of the offline root key.
//
// The version must be higher than that of a key list already in the output folder. Updaters
// take a list of the version they last saw, so a second, different list of the same version
// could be swapped for the first (say, one that still trusts a key revoked since); a lower one
// is refused by every updater that saw the higher and would only mislead a fresh installation.
// There is no way around it but to remove the old list by hand.
class KeyListPublisher
{
public:
    using Status = PublishStatus;

    static constexpr const char *KeyListName = ReleaseKeys::KeyListName;

    struct Options
    {
        QString outFolder;
        QString rootKeyFile;
        MinisignSecretKey::PasswordSource password;
        qint64 version = 0;
        // Each a public key line ("RW...") or a file minisign wrote it to (a .pub file).
        QStringList releaseKeys;
        QStringList revokedKeys;
        std::optional<qint64> timestampFloor;
        // The signing time; this machine's clock by default.
        std::function<qint64()> clock;
    };

    explicit KeyListPublisher(Options options);

    Status run();

    QString errorString() const { return error; }
    // The list written, for the summary.
    QByteArray keyList() const { return text; }

private:
    Status fail(Status status, const QString &reason);
    Status composeList();
    Status checkEarlierList();

    Options options;
    QString error;
    QByteArray text;
};
