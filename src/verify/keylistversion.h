#pragma once

#include "verify/recordednumber.h"

#include <QString>

// The version of the newest key list this installation has accepted, recorded in the
// installation folder (".keys-version") beside the package's timestamp, where it survives
// every update and refuses a key list rolled back to one that an earlier key list replaced.
class KeyListVersion : public RecordedNumber
{
public:
    explicit KeyListVersion(const QString &installFolder);
};
