#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// Fixtures shared by the installation tests.

using FileTree = QMap<QString, QByteArray>; // relative path -> contents

struct ExpectedShortcut
{
    QString name;
    QString program;
};

// The shortcuts a completed installation leaves on the desktop, in the order they are written.
extern const QList<ExpectedShortcut> expectedShortcuts;

// Writes a ZIP package. Keys are entry names ("a/b.txt"; a name ending in "/" is a folder
// entry), values the file contents. Returns whether the file was written.
bool writePackage(const QString &path, const FileTree &entries);

// The four programs the shortcuts start, each with a line of text: what every package holds.
FileTree programTree();
// The tree with the four programs added.
FileTree withPrograms(FileTree tree);

// The bytes of a package written by writePackage(); empty when it cannot be made.
QByteArray packageBytes(const FileTree &entries);

// Writes every file of the tree below folder, creating their folders. Names that start with a
// dot are hidden on Windows as well.
bool writeTree(const QString &folder, const FileTree &tree);

// Every file below folder, hidden ones included, by path relative to it.
FileTree readTree(const QString &folder);

// What an installation folder holds for the player: readTree() without the record of the
// files its package installed (".package-files", which the tests of that record look at).
FileTree installedTree(const QString &installFolder);

// Every entry below folder, hidden ones included, sorted: "path/" for a folder,
// "path -> target" for a link (never followed), "path=contents" for a file (a digest for
// long ones). Empty for a folder that does not exist.
QStringList snapshot(const QString &folder);
