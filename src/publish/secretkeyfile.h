#pragma once

#include "publishstatus.h"

#include "verify/minisignsecretkey.h"

#include <QString>

#include <optional>

// Reads the secret key a command signs with. A key that other users may read can sign in the
// vendor's name, one they may write can be swapped for theirs: minisign makes its key files for
// their owner alone (mode 600), as ssh does, and every command refuses one that is not kept so
// (on Windows, where access lists decide, nothing is checked).
namespace SecretKeyFile {

// Empty when the file at path is its owner's alone, or cannot be looked at (reading it then
// says why); otherwise what others may do with it, and how to put it right.
QString exposure(const QString &path);

// The key, or KeyExposed or KeyError with the reason in error.
PublishStatus read(const QString &path, const MinisignSecretKey::PasswordSource &password,
                   std::optional<MinisignSecretKey> *key, QString *error);

} // namespace SecretKeyFile
