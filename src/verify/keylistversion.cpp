#include "keylistversion.h"

#include <QDir>

KeyListVersion::KeyListVersion(const QString &installFolder)
    : RecordedNumber(QDir::fromNativeSeparators(installFolder), ".keys-version", "key list version")
{
}
