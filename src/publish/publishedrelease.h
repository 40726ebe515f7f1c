#pragma once

#include "verify/releaseversion.h"

#include <QString>

#include <optional>

// What a folder holds of a release written before: whether there is a package, and the
// version its signature states (read, not proven: this is the vendor's own folder, read to
// keep the vendor from publishing over a release, or below it, by mistake).
struct PublishedRelease
{
    bool present = false;
    bool signedRelease = false;
    std::optional<ReleaseVersion> version;

    // Nothing, with the reason in error, when the folder holds a package whose signature cannot
    // be read or states a version that is not one.
    static std::optional<PublishedRelease> read(const QString &folder, QString *error);

    // "release 1.4.2" or "a release without a version", for messages.
    QString description() const;
};
