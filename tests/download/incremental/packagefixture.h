#pragma once

#include "testfiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// Packages made at test time by Info-ZIP's zip from files written to a scratch folder, in the
// order given. Every file gets the same modification time, so that the same content makes the
// same entry in two packages made one after the other.
struct PackageFile
{
    QString name;
    QByteArray content;
    QDateTime accessTime; // stored by zip without -X; the default leaves it to the file system
};
using PackageFiles = QList<PackageFile>;

namespace PackageFixture {

#ifdef Q_OS_WIN
// The tests of the Windows build run under wine on the build machine; what needs packages
// made by its zip skips with this reason.
inline constexpr char NoZipOnWindows[] = "packages are made by Info-ZIP's zip, a Linux program that a Windows program under wine can start but neither wait for nor read the exit code of";
#endif

// Content that Deflate cannot shrink (see testfiles.h), or text that it shrinks well; the
// same seed gives the same bytes.
using ::randomBytes;
QByteArray text(int size, quint32 seed);

// A set of files of mixed kinds and sizes, named "data/file<N>.bin" and "text/file<N>.txt".
PackageFiles mixedFiles(int count, quint32 seed);

// Runs zip with arguments (besides -q and the file names); streamed writes the archive to a
// pipe, so that zip cannot seek back and uses data descriptors. Empty on failure.
QByteArray makePackage(const PackageFiles &files, const QStringList &arguments = { "-X" },
                       bool streamed = false);

PackageFiles withReplaced(PackageFiles files, const QString &name, const QByteArray &content);
PackageFiles without(PackageFiles files, const QString &name);

} // namespace PackageFixture
