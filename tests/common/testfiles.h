#pragma once

#include <QByteArray>
#include <QString>

// Reading and writing whole files in the test suites.

// Writes contents to path, making the folders above it; false when not every byte was written.
bool writeFile(const QString &path, const QByteArray &contents);

// The contents of path, or "<missing>" when it cannot be read, so that a missing file never
// compares equal to an empty one.
QByteArray readFile(const QString &path);

// Bytes that do not compress, the same for the same seed.
QByteArray randomBytes(int size, quint32 seed);

// Whether the tests run under wine (the Windows tests on the build machine), which its ntdll says.
bool runsUnderWine();
