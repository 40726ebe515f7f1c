#pragma once

#include <QString>

#include <optional>

// The signed timestamp of the installed package, kept in a hidden file inside the
// installation folder. Hidden files stay in place when the previous installation is
// moved aside, so the value survives every update and refuses older packages. A new one is
// written into the staged package and goes in with its files.
namespace InstalledTimestamp {

QString filePath(const QString &installFolder);

// What the installation folder records.
struct Recorded
{
    // False when the file is there but cannot be read or holds no timestamp this program
    // wrote: then nothing is known, and no package may pass for newer.
    bool readable = true;
    std::optional<qint64> timestamp; // nothing when no timestamp is recorded
    QString problem;                 // why it is unreadable
};

Recorded recorded(const QString &installFolder);

// Nothing when the file is missing or holds no number.
std::optional<qint64> read(const QString &installFolder);

// Replaces the file as a whole; false when it cannot be written.
bool write(const QString &installFolder, qint64 timestamp);

} // namespace InstalledTimestamp
