#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// Packages made by Info-ZIP's zip from files written to a scratch folder, in the order given.
// Every file gets the same modification time, so that the same content makes the same entry in
// two packages made one after the other.
//
// The tests of a Windows build made on Linux run under wine, where zip, a program of the build
// machine, cannot be waited for. There every package is made before the tests run, on the
// build machine, by the same tests built for it (the environment variable TOLVA_RECORD_PACKAGES
// names the folder they record into), and looked up by what it is made of. Archives that other
// programs of the build machine make (bsdtar, python3's zipfile) are recorded the same way.
struct PackageFile
{
    QString name;
    QByteArray content;
    QDateTime accessTime; // stored by zip without -X; the default leaves it to the file system
};
using PackageFiles = QList<PackageFile>;

namespace PackageFixture {

// Content that Deflate cannot shrink (see testfiles.h), or text that it shrinks well; the
// same seed gives the same bytes.
using ::randomBytes;
QByteArray text(int size, quint32 seed);

// A set of files of mixed kinds and sizes, named "data/file<N>.bin" and "text/file<N>.txt".
PackageFiles mixedFiles(int count, quint32 seed);

// Runs zip with arguments (besides -q and the file names); streamed writes the archive to a
// pipe, so that zip cannot seek back and uses data descriptors. Empty on failure, and under
// wine for a package that was not made before.
QByteArray makePackage(const PackageFiles &files, const QStringList &arguments = { "-X" },
                       bool streamed = false);

// The name a package is recorded under: a digest of everything that makes its bytes.
QString packageKey(const PackageFiles &files, const QStringList &arguments, bool streamed);

// An archive that programs of the build machine make: make() makes it (empty on failure), and
// it is recorded under key (a digest of what makes it, see packageKey) when TOLVA_RECORD_PACKAGES
// names a folder. Under wine it is read back from what the build machine recorded, and make()
// is not called; empty when nothing was recorded under key.
QByteArray madeOnTheBuildMachine(const QString &key, const std::function<QByteArray()> &make);

// Whether archives are read back from the build machine's record (the tests of a Windows build
// under wine) rather than made here.
bool readsRecordedPackages();

PackageFiles withReplaced(PackageFiles files, const QString &name, const QByteArray &content);
PackageFiles without(PackageFiles files, const QString &name);

} // namespace PackageFixture
