#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// Which file names a package may hold: names every player's updater unpacks to one file of
// their own, on Windows above all. The listing of a folder gives raw names (bytes on Linux);
// each is checked on its own, and the names of one folder against each other.
namespace PackageNames {

// Empty when name (one component of a path) may go into a package; otherwise why not: it is
// not valid UTF-8, holds a control character (which every updater refuses), or cannot be a
// Windows file name (a character Windows does not allow, a dot or a space at its end, which
// Windows drops, a device name such as CON or NUL).
QString problem(const QByteArray &name);

// The names of one folder (each without a problem of its own) that would be one file on
// Windows, which ignores case and takes a name of the form LONGFI~1.TXT for the short name of
// another: each group as "a, b". Empty when there are none.
QStringList collisions(const QVector<QByteArray> &names);

// A name as a terminal may show it: bytes that are not UTF-8, and control characters, as
// \xNN escapes.
QString printable(const QByteArray &name);

} // namespace PackageNames
