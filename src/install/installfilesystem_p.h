#pragma once

#include <QString>

#include <functional>

// Internals of InstallFileSystem, shared with its tests.
namespace InstallFileSystemPrivate {

// Called by the tree removal just before it opens a folder it has found inside the tree, so
// that a test can swap that folder for a link at the worst moment.
extern std::function<void(const QString &folder)> beforeOpeningFolder;

} // namespace InstallFileSystemPrivate
