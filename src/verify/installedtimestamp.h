#pragma once

#include "verify/recordednumber.h"

#include <QString>

#include <optional>

// The signed timestamp of the installed package, recorded in the installation folder
// (".package-timestamp"), where it survives every update and refuses older packages. A new one
// is written into the staged package and goes in with its files.
namespace InstalledTimestamp {

RecordedNumber in(const QString &installFolder);

QString filePath(const QString &installFolder);

// What the installation folder records. Unreadable (see RecordedNumber): no package may then
// pass for newer.
using Recorded = RecordedNumber::Reading;
Recorded recorded(const QString &installFolder);

// Nothing when the file is missing or holds no timestamp.
std::optional<qint64> read(const QString &installFolder);

// Replaces the file as a whole; false when it cannot be written.
bool write(const QString &installFolder, qint64 timestamp);

} // namespace InstalledTimestamp
