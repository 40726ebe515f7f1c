#include "packagetail.h"

#include "bytestore.h"

PackageTail::PackageTail(qint64 maximumSize)
    : m_maximumSize(maximumSize)
{
}

PackageTail::Step PackageTail::advance(const ByteStore &known, qint64 fileSize, ByteRanges *missing, QString *why)
{
    *missing = ByteRanges();
    if (!m_end) {
        if (known.ranges().isEmpty()) {
            *why = QStringLiteral("the server sent no tail");
            return Step::Refused;
        }
        const ByteRange received{ known.ranges().ranges().last().begin, fileSize };
        m_end = ZipDirectoryReader::findEnd(known.bytes(received).value_or(QByteArray()), fileSize, why);
        if (!m_end)
            return Step::Refused;
    }
    if (m_end->isZip64() && !m_zip64RecordRead) {
        const ByteRange record{ m_end->zip64RecordOffset, m_end->zip64RecordOffset + ZipDirectoryReader::Zip64RecordSize };
        const std::optional<QByteArray> recordBytes = known.bytes(record);
        if (!recordBytes) {
            missing->add(record);
            return Step::Fetch;
        }
        if (!ZipDirectoryReader::readZip64Record(*m_end, *recordBytes, why))
            return Step::Refused;
        m_zip64RecordRead = true;
    }

    const qint64 tailOffset = m_end->tailOffset();
    if (tailOffset < 0 || tailOffset > fileSize) {
        *why = QStringLiteral("the directory lies outside the file");
        return Step::Refused;
    }
    if (fileSize - tailOffset > m_maximumSize) {
        *why = QStringLiteral("the directory is too large to hold");
        return Step::Refused;
    }
    m_range = { tailOffset, fileSize };
    missing->add(m_range);
    missing->subtract(known.ranges());
    return missing->isEmpty() ? Step::Complete : Step::Fetch;
}
