#include "packagecheck.h"

#include "install/entryreport.h"
#include "install/installedprograms.h"
#include "install/zipextract_p.h"

#include <QDir>
#include <QHash>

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

// How a name was stored, for the log.
QString storedAs(unsigned codePage)
{
    return codePage == ZIP_NAME_UTF8 ? QStringLiteral("UTF-8") : QStringLiteral("code page %1").arg(codePage);
}

// The first file entry of each name as this system compares names.
struct NamedFile
{
    QString name; // decoded and cleaned
    unsigned storedAs = ZIP_NAME_UTF8;
    zip_int64_t index = 0;

    // The same name, stored the same way: the archive names one file twice.
    bool isSameEntryName(const NamedFile &other) const
    {
        return name == other.name && storedAs == other.storedAs;
    }
};

// Why the system cannot take the entry's path below the folder, or nothing when it can.
QString pathTooLong(const QString &folder, zip_int64_t index, const QByteArray &name)
{
    const QByteArray path = folder.toUtf8() + '/' + name;
    size_t units = 0;
    const zip_path_fit fit = measure_system_path(path.constData(), &units);
    if (fit == ZIP_PATH_FITS)
        return QString();
#ifdef Q_OS_WIN
    const QString unit = QStringLiteral("characters");
#else
    const QString unit = QStringLiteral("bytes");
#endif
    const QString what = fit == ZIP_PATH_TOO_LONG
            ? QStringLiteral("%1 %2, at most %3").arg(units).arg(unit).arg(system_path_limit())
            : QStringLiteral("a name of %1 %2 in it, at most %3").arg(units).arg(unit).arg(system_name_limit());
    return QStringLiteral("路径过长: entry %1, %2 (%3)")
            .arg(index)
            .arg(QDir::toNativeSeparators(QString::fromUtf8(path)), what);
}

// A name this system does not take as a file's: written at all, it would make something else
// of it (on Windows a stream of another file, or a device), or nothing.
QString refusedName(zip_int64_t index, const QString &name, const zip_name_problem &problem)
{
    return EntryReport::entry(index, name) + QStringLiteral(": ") + EntryReport::nameRefusal(name, problem);
}

} // namespace

PackageCheck PackageCheck::inspect(const PackageArchive &package, const QString &targetFolder)
{
    PackageCheck check;
    zip_t *archive = package.open();
    if (!archive) {
        check.m_zipCode = ZIP_EXTRACT_NOT_INITIALIZED;
        check.m_reason = QStringLiteral("not a ZIP archive");
        return check;
    }

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    QHash<QString, NamedFile> files; // by the name as this system compares names
    QByteArray name(ZIP_ENTRY_NAME_CAPACITY, Qt::Uninitialized);
    for (zip_int64_t index = 0; index < count && check.m_zipCode == 0; ++index) {
        zip_entry_description entry;
        const int result = describe_entry(archive, (unsigned long long)index, name.data(), size_t(name.size()),
                                          &entry);
        if (result != ZIP_EXTRACT_OK) {
            check.m_zipCode = result;
            check.m_reason = entry.name_problem.fault == ZIP_NAME_ACCEPTED
                    ? QStringLiteral("entry %1 unreadable").arg(index)
                    : refusedName(index, QString::fromUtf8(name.constData()), entry.name_problem);
            break;
        }
        const QByteArray cleaned(name.constData());
        if (!targetFolder.isEmpty() && entry.kind != ZIP_ENTRY_LINK) {
            check.m_reason = pathTooLong(targetFolder, index, cleaned);
            if (!check.m_reason.isEmpty()) {
                check.m_zipCode = ZIP_EXTRACT_INVALID_ENTRY_NAME;
                break;
            }
        }
        if (entry.kind != ZIP_ENTRY_FILE)
            continue;

        const NamedFile file{ QString::fromUtf8(cleaned), entry.name_read_as, index };
        const QString key = comparable(file.name);
        const auto first = files.constFind(key);
        if (first == files.cend()) {
            files.insert(key, file);
        } else if (first->isSameEntryName(file)) {
            check.m_repeatedNames = true;
        } else {
            // Two names, one file: whichever came last would silently take the other's place.
            check.m_zipCode = ZIP_EXTRACT_INVALID_ENTRY_NAME;
            check.m_reason = QStringLiteral("entries %1 and %2 are one file here: \"%3\" (%4) and \"%5\" (%6)")
                                     .arg(first->index)
                                     .arg(file.index)
                                     .arg(first->name, storedAs(first->storedAs), file.name, storedAs(file.storedAs));
            break;
        }
        check.m_repeatedNames = check.m_repeatedNames || mayBeShortName(key);
        if (entry.size > (unsigned long long)(std::numeric_limits<qint64>::max() - check.m_unpackedBytes)) {
            check.m_zipCode = ZIP_EXTRACT_ENTRY_NOT_FOUND;
            check.m_reason = QStringLiteral("entry %1 too large").arg(index);
        } else {
            check.m_unpackedBytes += qint64(entry.size);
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
