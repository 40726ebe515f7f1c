#pragma once

#include "byteranges.h"
#include "zipdirectoryreader.h"

#include <QString>

#include <optional>

class ByteStore;

// Finds a package's end records and its central directory in what has been fetched of its
// end, one response at a time, and says what is still to fetch: the Zip64 end record, the
// part of the directory before the first response. No network and no file: the callers fetch.
class PackageTail
{
public:
    enum class Step { Fetch, Complete, Refused };

    // A tail (the directory and the end records) larger than maximumSize is refused: it is
    // held in memory until it is whole, never as large as a server may claim.
    explicit PackageTail(qint64 maximumSize);

    // From the bytes known so far of a file of fileSize bytes, the last of them fetched from
    // its end: Fetch with the ranges to ask for next, Complete once the end records and the
    // whole directory are known, or Refused with the reason.
    Step advance(const ByteStore &known, qint64 fileSize, ByteRanges *missing, QString *why);

    // Once Complete.
    const ZipEnd &end() const { return *m_end; }
    ByteRange directory() const { return { m_end->directoryOffset, m_end->directoryOffset + m_end->directorySize }; }
    // From the Zip64 end record or the directory, whichever comes first, to the end of the file.
    ByteRange range() const { return m_range; }

private:
    qint64 m_maximumSize;
    std::optional<ZipEnd> m_end;
    bool m_zip64RecordRead = false;
    ByteRange m_range;
};
