#include "zipdirectorycheck.h"

#include "package/bytestore.h"
#include "planning/incrementalplanner.h"
#include "package/packagelayout.h"

#include <QBuffer>

#include <algorithm>

namespace {

std::optional<PackageLayout> layoutOf(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return PackageLayout::readFile(buffer, nullptr);
}

// The archive's layout read again, another way than the reader under test does it: plainly,
// field by field through a cursor that stops at the first byte out of bounds, as the format's
// description gives the fields. Only what such a reading tells without doubt is kept.
struct PlainEntry
{
    QByteArray record; // the central directory record, as the reader keeps it
    int zip64OffsetPosition = -1;
    QByteArray name;
    quint16 flags = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 offset = 0;
    qint64 spanEnd = 0;
    qint64 headerSize = -1; // of the local header at offset; -1 where there is none
};

struct PlainLayout
{
    ZipEnd end;
    QVector<PlainEntry> entries;
};

class Cursor
{
public:
    Cursor(const QByteArray &bytes, quint64 at) : bytes(bytes), at(at) {}

    bool ok() const { return good; }
    quint64 position() const { return at; }
    bool has(quint64 count) const { return good && at <= quint64(bytes.size()) && count <= quint64(bytes.size()) - at; }

    quint64 number(int width)
    {
        if (!has(quint64(width))) {
            good = false;
            return 0;
        }
        quint64 value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | quint8(bytes[int(at) + i]);
        at += quint64(width);
        return value;
    }
    QByteArray take(quint64 count)
    {
        if (!has(count)) {
            good = false;
            return {};
        }
        const QByteArray taken = bytes.mid(int(at), int(count));
        at += count;
        return taken;
    }
    bool expect(const char *signature)
    {
        return take(4) == QByteArray(signature, 4);
    }

private:
    const QByteArray &bytes;
    quint64 at;
    bool good = true;
};

// The last end record whose comment ends with the archive.
std::optional<qint64> plainEndRecord(const QByteArray &zip)
{
    for (qint64 at = qint64(zip.size()) - 22; at >= 0 && at >= qint64(zip.size()) - 22 - 0xffff; --at) {
        Cursor record(zip, quint64(at));
        if (record.expect("PK\x05\x06")) {
            record.take(16);
            if (record.ok() && record.number(2) == quint64(zip.size() - at - 22))
                return at;
        }
    }
    return std::nullopt;
}

std::optional<PlainLayout> plainLayout(const QByteArray &zip)
{
    const std::optional<qint64> endAt = plainEndRecord(zip);
    if (!endAt)
        return std::nullopt;
    PlainLayout layout;
    ZipEnd &end = layout.end;
    end.endRecordOffset = *endAt;
    Cursor record(zip, quint64(*endAt + 10));
    end.entryCount = record.number(2);
    end.directorySize = qint64(record.number(4));
    end.directoryOffset = qint64(record.number(4));
    Cursor locator(zip, quint64(qMax<qint64>(0, *endAt - 20)));
    if (*endAt >= 20 && locator.expect("PK\x06\x07")) {
        locator.take(4);
        const quint64 zip64At = locator.number(8);
        Cursor zip64(zip, zip64At);
        if (!zip64.expect("PK\x06\x06"))
            return std::nullopt;
        zip64.take(28);
        end.zip64RecordOffset = qint64(zip64At);
        end.entryCount = zip64.number(8);
        end.directorySize = qint64(zip64.number(8));
        end.directoryOffset = qint64(zip64.number(8));
        if (!zip64.ok() || end.directorySize < 0 || end.directoryOffset < 0)
            return std::nullopt;
    }

    Cursor directory(zip, quint64(end.directoryOffset));
    for (quint64 i = 0; i < end.entryCount; ++i) {
        const quint64 start = directory.position();
        PlainEntry entry;
        if (!directory.expect("PK\x01\x02"))
            return std::nullopt;
        directory.take(4);
        entry.flags = quint16(directory.number(2));
        directory.take(6);
        directory.take(4); // CRC-32
        entry.compressedSize = directory.number(4);
        entry.uncompressedSize = directory.number(4);
        const quint64 nameLength = directory.number(2);
        const quint64 extraLength = directory.number(2);
        const quint64 commentLength = directory.number(2);
        directory.take(8);
        entry.offset = directory.number(4);
        entry.name = directory.take(nameLength);
        const quint64 extraStart = directory.position();
        const QByteArray extra = directory.take(extraLength);
        directory.take(commentLength);
        if (!directory.ok())
            return std::nullopt;
        entry.record = zip.mid(int(start), int(directory.position() - start));

        // Zip64's block holds, in this order, each value its field defers to it.
        if (entry.compressedSize == 0xffffffffu || entry.uncompressedSize == 0xffffffffu || entry.offset == 0xffffffffu) {
            Cursor blocks(extra, 0);
            while (blocks.has(4)) {
                const quint64 id = blocks.number(2);
                const quint64 size = blocks.number(2);
                const quint64 dataAt = blocks.position();
                const QByteArray data = blocks.take(size);
                if (!blocks.ok())
                    return std::nullopt;
                if (id != 1)
                    continue;
                Cursor values(data, 0);
                for (quint64 *value : { &entry.uncompressedSize, &entry.compressedSize, &entry.offset }) {
                    if (*value != 0xffffffffu)
                        continue;
                    if (value == &entry.offset)
                        entry.zip64OffsetPosition = int(extraStart - start + dataAt + values.position());
                    *value = values.number(8);
                }
                if (!values.ok())
                    return std::nullopt;
                break;
            }
        }
        Cursor header(zip, entry.offset);
        if (header.expect("PK\x03\x04")) {
            header.take(22);
            const quint64 nameSize = header.number(2);
            const quint64 extraSize = header.number(2);
            if (header.ok() && header.has(nameSize + extraSize))
                entry.headerSize = qint64(30 + nameSize + extraSize);
        }
        layout.entries.append(entry);
    }

    QVector<quint64> starts;
    for (const PlainEntry &entry : qAsConst(layout.entries))
        starts.append(entry.offset);
    std::sort(starts.begin(), starts.end());
    for (PlainEntry &entry : layout.entries) {
        const auto next = std::upper_bound(starts.cbegin(), starts.cend(), entry.offset);
        entry.spanEnd = next == starts.cend() ? end.directoryOffset : qint64(*next);
    }
    return layout;
}

// The reader's layout against the plain one: every entry where it says, of the size it says,
// its extent its local header, its data and no more than a data descriptor.
std::string compareLayouts(const PackageLayout &layout, const PlainLayout &plain)
{
    if (layout.end().directoryOffset != plain.end.directoryOffset
            || layout.end().directorySize != plain.end.directorySize)
        return "the central directory is not where the end records say";
    if (layout.entries().size() != plain.entries.size())
        return "another number of entries than the directory holds";
    for (int i = 0; i < plain.entries.size(); ++i) {
        const PackageEntry &entry = layout.entries()[i];
        const PlainEntry &expected = plain.entries[i];
        if (entry.directory.name != expected.name || quint64(entry.directory.localHeaderOffset) != expected.offset
                || quint64(entry.directory.compressedSize) != expected.compressedSize
                || entry.directory.flags != expected.flags)
            return "an entry read other than its directory record says";
        if (entry.spanEnd != expected.spanEnd)
            return "an entry's span ends elsewhere than where the next entry begins";
        if (entry.localHeader.size() != expected.headerSize)
            return "a local header of another size than its own fields say";
        const qint64 bare = expected.headerSize + qint64(expected.compressedSize);
        const qint64 room = expected.spanEnd - qint64(expected.offset);
        if (entry.extentLength < 0) {
            if (bare <= room && !entry.directory.hasDataDescriptor())
                return "an entry's extent is not known although its span holds it";
            continue;
        }
        const qint64 descriptor = entry.extentLength - bare;
        const bool fits = entry.directory.hasDataDescriptor()
                ? (descriptor == 12 || descriptor == 16 || descriptor == 20 || descriptor == 24)
                : descriptor == 0;
        if (!fits || entry.extentLength > room)
            return "an entry's extent is not its local header, data and data descriptor";
    }
    return std::string();
}

// The previous package as the plain reading finds its directory (its local headers read as the
// updater reads them).
std::optional<PackageLayout> previousFromPlain(const QByteArray &bytes, const PlainLayout &plain)
{
    QVector<ZipDirectoryEntry> entries;
    for (const PlainEntry &plainEntry : plain.entries) {
        ZipDirectoryEntry entry;
        entry.name = plainEntry.name;
        entry.flags = plainEntry.flags;
        entry.compressedSize = qint64(plainEntry.compressedSize);
        entry.uncompressedSize = qint64(plainEntry.uncompressedSize);
        entry.localHeaderOffset = qint64(plainEntry.offset);
        entry.record = plainEntry.record;
        entry.zip64OffsetPosition = plainEntry.zip64OffsetPosition;
        // The fields the planner compares come from the record itself.
        Cursor fields(entry.record, 10);
        entry.method = quint16(fields.number(2));
        fields.take(4);
        entry.crc32 = quint32(fields.number(4));
        entries.append(entry);
    }
    std::optional<PackageLayout> previous = PackageLayout::fromDirectory(bytes.size(), plain.end, entries, nullptr);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    if (!previous || !previous->readLocalHeaders(buffer, nullptr))
        return std::nullopt;
    return previous;
}

// Whatever the layouts, a plan must assemble the archive exactly: fetched and copied bytes
// cover it once, copies come from inside the previous package and bring the bytes the new
// one has there.
std::string checkPlan(const PackageLayout &previous, const QByteArray &previousBytes, const PackageLayout &next,
                      const QByteArray &nextBytes)
{
    IncrementalPlanner planner(previous, next);
    ByteStore known;
    known.add(next.tail().begin, nextBytes.mid(int(next.tail().begin)));
    for (const ReuseCandidate &candidate : planner.candidates()) {
        if (candidate.headerRange.end > nextBytes.size())
            return "a local header to check lies past the end of the archive";
        known.add(candidate.headerRange.begin,
                  nextBytes.mid(int(candidate.headerRange.begin), int(candidate.headerRange.length())));
    }
    const IncrementalPlan plan = planner.plan(known, 64);
    ByteRanges covered = known.ranges();
    covered.add(plan.fetch);
    for (const CopyOperation &copy : plan.copies) {
        if (copy.length <= 0 || copy.source < 0 || copy.source + copy.length > previous.archiveSize())
            return "a copy from outside the previous package";
        if (plan.fetch.intersects({ copy.target, copy.target + copy.length }))
            return "bytes both copied and fetched";
        if (copy.target + copy.length > nextBytes.size()
                || previousBytes.mid(int(copy.source), int(copy.length)) != nextBytes.mid(int(copy.target), int(copy.length)))
            return "a copy brings other bytes than the new package has there";
        covered.add({ copy.target, copy.target + copy.length });
    }
    if (next.archiveSize() > 0 && !(covered == ByteRanges{ { 0, next.archiveSize() } }))
        return "the plan does not cover the archive";
    return std::string();
}

} // namespace

std::string checkZipDirectory(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<PackageLayout> layout = layoutOf(bytes);
    if (!layout)
        return std::string();
    if (layout->end().directoryOffset > bytes.size())
        return "the directory lies past the end of the archive";
    for (const PackageEntry &entry : layout->entries()) {
        if (entry.span().begin < 0 || entry.span().end > layout->end().directoryOffset)
            return "an entry outside the archive's data";
        if (entry.extentLength > entry.span().length())
            return "an entry longer than its span";
    }
    std::string problem = checkPlan(*layout, bytes, *layout, bytes);
    if (!problem.empty())
        return problem;

    // What the plain reading cannot read, the reader may still take; where both read it, they
    // must agree, and a plan from the one to the other must still assemble the archive.
    const std::optional<PlainLayout> plain = plainLayout(bytes);
    if (!plain)
        return std::string();
    problem = compareLayouts(*layout, *plain);
    if (!problem.empty())
        return problem;
    const std::optional<PackageLayout> previous = previousFromPlain(bytes, *plain);
    if (!previous)
        return "the directory the reader took cannot be read from its local headers again";
    return checkPlan(*previous, bytes, *layout, bytes);
}
