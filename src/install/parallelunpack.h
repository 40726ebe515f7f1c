#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class PackageArchive;

// Unpacks a package with several threads, each reading it through an archive of its own and
// taking the next entry no other has taken. Inflating runs on one core per entry, and a
// package of many small files spends as much time creating them: with every core at work the
// unpacking keeps up with a fast download, and ends sooner after it. A package still
// downloading is followed at its front by all of them.
//
// Entries that name the same file must be written in order, the last one winning: such a
// package is unpacked by one thread (the caller's choice, see PackageCheck).
namespace ParallelUnpack {

// Told the bytes of file data unpacked so far by all threads, on one thread at a time;
// returns false to stop every thread.
using Progress = std::function<bool(qint64 bytesWritten)>;

// How many threads unpack a package of entryCount entries here: one per core, at most four.
int threadsFor(int entryCount);

struct Result
{
    int code = 0; // 0, or the extraction's result code
    QString failure; // for the log: the entry that failed and how (see EntryReport), or empty
};

// Unpacks every entry below folder with threads threads (the caller's own among them).
// Returns 0, or the result code of the first entry that failed, and that entry: the others
// stop then, including those that wait for a growing package's bytes.
Result unpack(const PackageArchive &package, const QString &folder, int threads, const Progress &progress);

} // namespace ParallelUnpack
