#pragma once

#include "package/packagelayout.h"

#include <QByteArray>

// Where the entries of an archive in memory lie, as the updater's own reader finds them. The
// archive must be one the reader accepts: a test that hands it another ends at once, naming
// the reader's reason, rather than going on with a layout that is not there.
PackageLayout layoutOf(const QByteArray &archive);
