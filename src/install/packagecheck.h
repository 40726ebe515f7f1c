#pragma once

#include "install/packagearchive.h"

#include <QString>
#include <QStringList>

// Looks at a downloaded package before anything is changed: it must open as a ZIP archive,
// hold at least one entry, and hold every program the desktop shortcuts start, at the
// names the extraction would give them; every name must be one this system takes for a file
// (no control character; on Windows none of the characters it forbids in file names and no
// name it keeps for a device, see check_entry_name); no two of its files may have different
// names that name one file here (decoded as the extraction decodes them, compared as this
// system compares names); and with a target folder, every path below it must be one the
// system takes. Reads the central directory only.
class PackageCheck
{
public:
    static PackageCheck inspect(const PackageArchive &package, const QString &targetFolder = QString());

    bool isAccepted() const { return m_zipCode == 0; }
    // 0, or the extraction's result code that a refusal reports: -1 when the file is not a
    // ZIP archive, -3 when entries (any at all, or the programs) are missing, -2 for names
    // that cannot be written here.
    int zipCode() const { return m_zipCode; }
    // Why the package was refused, for the log.
    QString reason() const { return m_reason; }
    QStringList missingPrograms() const { return m_missingPrograms; }

    // The sum of the uncompressed sizes of the file entries: what unpacking writes.
    qint64 unpackedBytes() const { return m_unpackedBytes; }
    int entryCount() const { return m_entryCount; }
    // Whether two file entries may unpack to the same file: one name twice, or (on Windows) a
    // name that may be another's short name. They must be unpacked in order, the last one
    // winning.
    bool hasRepeatedNames() const { return m_repeatedNames; }

private:
    int m_zipCode = 0;
    QString m_reason;
    QStringList m_missingPrograms;
    qint64 m_unpackedBytes = 0;
    int m_entryCount = 0;
    bool m_repeatedNames = false;
};
