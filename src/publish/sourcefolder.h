#pragma once

#include "exclusions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// What goes into a package: every folder and file below a root, by their paths relative to it
// (forward slashes, folders ending in one), sorted by the bytes of those paths so that the order
// never depends on the directory listing. Hidden files are included; what the exclusions name is
// left out, and said so. The folder is read with the system's own listing (on Linux the raw
// bytes of every name), so that no name is dropped for not being text.
//
// What a package cannot carry is gathered, every path of it, rather than stopping at the first:
// names that are not valid UTF-8, hold control characters or would be one file on Windows; links
// that lead out of the root (followed only when asked); and links that reach the output folder.
// A link inside the root is followed, as the path it names.
class SourceFolder
{
public:
    struct Item
    {
        QByteArray name;
        QString path;
        bool folder = false;
        bool executable = false;
        qint64 size = 0;
    };

    struct LeftOut
    {
        QString path;    // relative, a folder's ending in a slash
        QString reason;  // the pattern that left it out: "--exclude '*.log'", "version control"
    };

    struct Options
    {
        Exclusions exclusions;
        bool followLinksOut = false;
        // The output folder in canonical form: what a link reaches there would go into the
        // package. Empty when it does not exist yet.
        QString canonicalOutFolder;
    };

    // Lists root; fails with the reason when root is no folder, or a folder below it cannot be
    // listed, or something in it is neither a file nor a folder (a broken link, a pipe), or a
    // link leads to a folder that holds it.
    static std::optional<SourceFolder> scan(const QString &root, const Options &options, QString *error);

    const QVector<Item> &items() const { return list; }
    const QVector<LeftOut> &leftOut() const { return excluded; }
    qint64 totalSize() const;

    // Each with its path and why.
    const QStringList &refusedNames() const { return badNames; }
    const QStringList &linksOut() const { return outsideLinks; }
    const QStringList &linksToOutFolder() const { return outFolderLinks; }

private:
    friend class SourceWalk;

    QVector<Item> list;
    QVector<LeftOut> excluded;
    QStringList badNames;
    QStringList outsideLinks;
    QStringList outFolderLinks;
};
