#pragma once

#include <QString>

// A game-like installation for the publishing and update tests: large asset archives (half
// of random bytes, half of compressible records), many small files, the four programs the
// installation expects, and the next version of it with scattered edits.
class GameFolder
{
public:
    struct Shape
    {
        int randomAssets = 1;
        int recordAssets = 1;
        qint64 assetSize = 4 * 1024 * 1024;
        int smallFiles = 40;
        int editsPerAsset = 6;     // overwrites, insertions and deletions
        double changedSmallFiles = 0.05;
    };

    // Writes the first version into root (which must not exist yet or be empty).
    static bool writeFirstVersion(const QString &root, const Shape &shape, quint64 seed = 1);
    // Turns the version in root into the next one: edits in every asset, a share of the small
    // files changed.
    static bool makeNextVersion(const QString &root, const Shape &shape, quint64 seed = 2);
};
