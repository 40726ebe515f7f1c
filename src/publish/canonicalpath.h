#pragma once

#include <QString>

// Paths compared as the file system resolves them, so that no spelling of a folder (a link, a
// "..", another case on Windows) passes for another place.
namespace CanonicalPath {

// The path in canonical form, also for a folder not made yet: the nearest folder above it that
// exists, resolved, and the rest of the path below it.
QString of(const QString &path);

// Whether inner is outer or lies below it, both canonical; never for an empty one.
bool isWithin(const QString &inner, const QString &outer);

} // namespace CanonicalPath
