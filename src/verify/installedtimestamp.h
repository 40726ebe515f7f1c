#pragma once

#include <QString>

#include <optional>

// The signed timestamp of the installed package, kept in a hidden file inside the
// installation folder. Hidden files stay in place when the previous installation is
// moved aside, so the value survives every update and refuses older packages.
namespace InstalledTimestamp {

QString filePath(const QString &installFolder);

// Nothing when the file is missing or holds no number.
std::optional<qint64> read(const QString &installFolder);

// Replaces the file as a whole; false when it cannot be written.
bool write(const QString &installFolder, qint64 timestamp);

} // namespace InstalledTimestamp
