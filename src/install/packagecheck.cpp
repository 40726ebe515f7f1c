#include "packagecheck.h"

#include "install/installedprograms.h"
#include "install/zipextract_p.h"

#include <QSet>

#include <limits>
#include <zip.h>

namespace {

// Where names differ only in case, or in the dots and spaces that end a component, Windows
// sees one file: it drops those when it opens a path.
QString comparable(const QString &name)
{
#ifdef Q_OS_WIN
    QStringList components = name.split(QLatin1Char('/'));
    for (QString &component : components) {
        while (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
            component.chop(1);
    }
    return components.join(QLatin1Char('/')).toCaseFolded();
#else
    return name;
#endif
}

// A name like LONGFI~1.TXT may be the short name Windows gave another file of the folder:
// both would then be one file.
bool mayBeShortName(const QString &name)
{
#ifdef Q_OS_WIN
    for (int tilde = name.indexOf(QLatin1Char('~')); tilde >= 0 && tilde + 1 < name.size();
         tilde = name.indexOf(QLatin1Char('~'), tilde + 1)) {
        if (name.at(tilde + 1).isDigit())
            return true;
    }
#else
    Q_UNUSED(name)
#endif
    return false;
}

} // namespace

PackageCheck PackageCheck::inspect(const PackageArchive &package)
{
    PackageCheck check;
    zip_t *archive = package.open();
    if (!archive) {
        check.m_zipCode = ZIP_EXTRACT_NOT_INITIALIZED;
        check.m_reason = QStringLiteral("not a ZIP archive");
        return check;
    }

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    QSet<QString> files;
    for (zip_int64_t index = 0; index < count && check.m_zipCode == 0; ++index) {
        char name[ZIP_EXTRACT_PATH_CAPACITY];
        zip_entry_kind kind = ZIP_ENTRY_FILE;
        unsigned long long size = 0;
        const int result = describe_entry(archive, (unsigned long long)index, name, sizeof name,
                                          &kind, &size);
        if (result != ZIP_EXTRACT_OK) {
            check.m_zipCode = result;
            check.m_reason = QStringLiteral("entry %1 unreadable").arg(index);
        } else if (kind == ZIP_ENTRY_FILE) {
            const QString file = comparable(QString::fromUtf8(name));
            check.m_repeatedNames = check.m_repeatedNames || files.contains(file) || mayBeShortName(file);
            files.insert(file);
            if (size > (unsigned long long)(std::numeric_limits<qint64>::max() - check.m_unpackedBytes)) {
                check.m_zipCode = ZIP_EXTRACT_ENTRY_NOT_FOUND;
                check.m_reason = QStringLiteral("entry %1 too large").arg(index);
            } else {
                check.m_unpackedBytes += qint64(size);
            }
        }
    }
    zip_discard(archive);
    check.m_entryCount = int(qMax<zip_int64_t>(count, 0));
    if (check.m_zipCode != 0)
        return check;

    if (count <= 0) {
        check.m_zipCode = ZIP_EXTRACT_ENTRY_NOT_FOUND;
        check.m_reason = QStringLiteral("no entries");
        return check;
    }
    for (const InstalledPrograms::Program &program : InstalledPrograms::all()) {
        if (!files.contains(comparable(program.fileName)))
            check.m_missingPrograms += program.fileName;
    }
    if (!check.m_missingPrograms.isEmpty()) {
        check.m_zipCode = ZIP_EXTRACT_ENTRY_NOT_FOUND;
        check.m_reason = QStringLiteral("missing ") + check.m_missingPrograms.join(QStringLiteral(", "));
    }
    return check;
}
