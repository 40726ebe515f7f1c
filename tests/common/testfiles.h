#pragma once

#include <QByteArray>
#include <QString>

// Reading and writing whole files in the test suites.

// Writes contents to path, making the folders above it; false when not every byte was written.
bool writeFile(const QString &path, const QByteArray &contents);

// The contents of path, or "<missing>" when it cannot be read, so that a missing file never
// compares equal to an empty one.
QByteArray readFile(const QString &path);

// Copies every file below from, hidden ones too, to the same place below to, with its
// permissions, over a file that is there already; false when one cannot be copied.
bool copyFolder(const QString &from, const QString &to);

// Bytes that do not compress, the same for the same seed.
QByteArray randomBytes(int size, quint32 seed);

// Whether the tests run under wine (the Windows tests on the build machine), which its ntdll says.
bool runsUnderWine();
