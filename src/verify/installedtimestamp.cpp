#include "installedtimestamp.h"

namespace InstalledTimestamp {

RecordedNumber in(const QString &installFolder)
{
    return RecordedNumber(installFolder, ".package-timestamp", "timestamp");
}

QString filePath(const QString &installFolder)
{
    return in(installFolder).filePath();
}

Recorded recorded(const QString &installFolder)
{
    return in(installFolder).read();
}

std::optional<qint64> read(const QString &installFolder)
{
    return recorded(installFolder).value;
}

bool write(const QString &installFolder, qint64 timestamp)
{
    return in(installFolder).write(timestamp);
}

} // namespace InstalledTimestamp
