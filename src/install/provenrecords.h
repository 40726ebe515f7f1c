#pragma once

#include <optional>

#include <QByteArray>
#include <QtGlobal>

// What the check of a package's signature proved that its installation keeps about itself,
// written beside the staged files so that it goes in with them, or not at all: the package's
// signed timestamp (".package-timestamp") and, where no installation was there to record it in
// at once, the version of the newer key list that named the package's key (".keys-version"),
// and the release's signed version (".package-version"; empty: the release names none, and
// the installation's record stays as it is). Nothing for an unsigned package.
struct ProvenRecords
{
    std::optional<qint64> timestamp;
    std::optional<qint64> keyListVersion;
    QByteArray version;
};
