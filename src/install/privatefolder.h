#pragma once

#include <QString>

// Folders that only this user may change. Another user of the machine who can write where the
// updater keeps its work could plant entries there, or swap them for links, and so make the
// updater move, replace or delete things in that user's place.
namespace PrivateFolder {

// Whether others than the owner may create, rename or delete entries in folder (a folder that
// every user may write, like the system's shared temporary folder). False on Windows, where
// the temporary folder is the user's own.
bool isShared(const QString &folder);

// Whether folder is a real folder (not a link) that this user owns and nobody else may write.
// Otherwise false, with what is wrong in problem. Always true on Windows.
bool isPrivate(const QString &folder, QString *problem);

// Creates folder for this user alone, or accepts the one there if isPrivate() says so.
bool make(const QString &folder, QString *problem);

// Takes the write permission for everybody but the owner away from a folder the updater made,
// whatever the process's umask gave it.
bool restrictWriting(const QString &folder);

// The name of the updater's own folder inside a shared one: one per user.
QString nameInShared();

// When that folder is taken (another user made it first, or a link stands there): another
// folder of this user's alone, never one another user owns or may write. The updater's folder
// in the user's cache folder, which later runs find again (so that a download resumes and the
// next update starts from this package), else a fresh folder of an unpredictable name inside
// shared. Empty, with the problems in problem, when neither can be made. Unix only.
QString makeElsewhere(const QString &shared, QString *problem);

} // namespace PrivateFolder
