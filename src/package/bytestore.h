#pragma once

#include "byteranges.h"

#include <QByteArray>
#include <QMap>

#include <optional>

// Pieces of a remote file held in memory, by their offset in the file: the small parts that
// are fetched before the rest can be planned (the directory, local headers). A piece that
// continues the one before it joins it.
class ByteStore
{
public:
    void add(qint64 offset, const QByteArray &bytes);

    // The bytes of range, if one stored piece holds all of them.
    std::optional<QByteArray> bytes(ByteRange range) const;
    const ByteRanges &ranges() const { return covered; }
    const QMap<qint64, QByteArray> &pieces() const { return map; }

private:
    QMap<qint64, QByteArray> map;
    ByteRanges covered;
};
