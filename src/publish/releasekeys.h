#pragma once

#include "verify/keylist.h"
#include "verify/minisignkey.h"

#include <QString>

#include <optional>

// The key list a vendor keeps beside a release (Tolva.keys in the output folder): signing a
// release with a key it does not name as valid would make every updater refuse the release.
namespace ReleaseKeys {

constexpr const char *KeyListName = "Tolva.keys";

// The key list in outFolder; nothing when there is none, or (with the reason in error) when
// it cannot be read.
std::optional<KeyList> read(const QString &outFolder, QString *error);

// Empty when the list lets key sign releases; otherwise why updaters would refuse them.
QString signerProblem(const KeyList &list, const MinisignKey::KeyId &key, const QString &outFolder);

} // namespace ReleaseKeys
