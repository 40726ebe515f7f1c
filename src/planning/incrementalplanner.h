#pragma once

#include "package/byteranges.h"
#include "package/packagelayout.h"

#include <QVector>

class ByteStore;

// Bytes of the previous package that go, unchanged, to another place in the new one.
struct CopyOperation
{
    qint64 source = 0;
    qint64 target = 0;
    qint64 length = 0;

    bool operator==(const CopyOperation &other) const
    {
        return source == other.source && target == other.target && length == other.length;
    }
};

// An entry of the new package that may be the same as one of the previous package: its new
// local header (the bytes at range) must still be compared with the previous one.
struct ReuseCandidate
{
    int entry = -1;         // in the new package's directory
    int previousEntry = -1; // in the previous package's directory
    ByteRange headerRange;
    // The previous local header follows from its directory record alone, which the new
    // entry's record repeats: the new header can be taken for the same bytes unseen.
    bool predictable = false;
};

// How to assemble the new package: copies from the previous one, and every other byte
// fetched from the server, except those already fetched while planning.
struct IncrementalPlan
{
    QVector<CopyOperation> copies; // in target order, never overlapping a fetched range
    ByteRanges fetch;
    QVector<int> reusedEntries;    // whose extents are copied whole
    QVector<int> reusedFrom;       // the previous package's entries they are copied from
    QVector<int> fetchedEntries;   // every other entry: some of their bytes come from the server
    // Of the reused entries, those whose local headers were not compared but predicted.
    QVector<int> predictedEntries;

    qint64 copyLength() const;
};

// Decides which entries of a new package can be taken from the previous package. An entry can
// be reused when the previous package holds an entry of the same name whose central directory
// record is the same apart from the offset, whose local header is the same bytes and whose
// span has the same length; then its extent (local header, data, data descriptor) is copied.
// Where fetching every such header costs a request of its own, a header that follows from its
// record alone may be predicted instead of compared: the assembled package is then proven by
// what it is checked against before it is used (every local header against the server's
// directory and every entry's CRC-32; the package's hash in its chunk index or its
// signature, where there is one).
class IncrementalPlanner
{
public:
    enum class Headers {
        Compared,              // an entry is reused only once its new local header has been seen
        PredictedWhereUnseen,  // or, where none of it has been fetched, when it is predictable
    };

    // Requests separated by no more than this are cheaper as one.
    static constexpr qint64 DefaultCoalesceGap = 8 * 1024;

    IncrementalPlanner(const PackageLayout &previous, const PackageLayout &next);

    // The entries worth comparing by their local headers, in file order of the new package.
    QVector<ReuseCandidate> candidates() const;

    // The plan, once the candidates' header ranges are in known (which also holds the tail
    // and anything else fetched before). A header that was fetched always decides.
    IncrementalPlan plan(const ByteStore &known, qint64 coalesceGap = DefaultCoalesceGap,
                         Headers headers = Headers::Compared) const;

private:
    const PackageLayout &previous;
    const PackageLayout &next;
};
