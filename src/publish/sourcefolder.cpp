#include "sourcefolder.h"

#include "canonicalpath.h"
#include "packagenames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#endif

namespace {

// One name of a folder's listing, as the system gives it.
struct Entry
{
    enum class Kind { File, Folder, Other, Broken };

    QByteArray name;          // the raw bytes on Linux; UTF-8 on Windows
    bool nameConverts = true; // false: a Windows name with no UTF-8 form
    QString path;             // to open it by
    Kind kind = Kind::Other;  // what it is, a link followed
    bool link = false;
    QString target;           // where a link leads, in canonical form
    qint64 size = 0;
    bool executable = false;
};

#ifndef Q_OS_WIN

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString canonicalOf(const QByteArray &path)
{
    char resolved[PATH_MAX];
    return realpath(path.constData(), resolved) ? QFile::decodeName(resolved) : QString();
}

// readdir gives every name, whatever its bytes; QDir would drop those that are not text.
bool listFolder(const QString &folder, QVector<Entry> *entries, QString *error)
{
    const QByteArray native = QFile::encodeName(folder);
    DIR *directory = opendir(native.constData());
    if (!directory) {
        *error = QStringLiteral("cannot list the folder %1: %2").arg(folder, systemError());
        return false;
    }
    QVector<QByteArray> names;
    errno = 0;
    while (const dirent *item = readdir(directory)) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    const bool complete = errno == 0;
    closedir(directory);
    if (!complete) {
        *error = QStringLiteral("cannot list the folder %1: %2").arg(folder, systemError());
        return false;
    }

    for (const QByteArray &name : qAsConst(names)) {
        Entry entry;
        entry.name = name;
        const QByteArray path = native + '/' + name;
        entry.path = QFile::decodeName(path);
        struct stat own;
        if (lstat(path.constData(), &own) != 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(PackageNames::printable(path), systemError());
            return false;
        }
        entry.link = S_ISLNK(own.st_mode);
        struct stat followed = own;
        if (entry.link && stat(path.constData(), &followed) != 0) {
            entry.kind = Entry::Kind::Broken;
        } else {
            entry.kind = S_ISDIR(followed.st_mode) ? Entry::Kind::Folder
                    : S_ISREG(followed.st_mode)    ? Entry::Kind::File
                                                   : Entry::Kind::Other;
            entry.size = followed.st_size;
            entry.executable = followed.st_mode & S_IXUSR;
        }
        if (entry.link && entry.kind != Entry::Kind::Broken)
            entry.target = canonicalOf(path);
        entries->append(entry);
    }
    return true;
}

#else

bool listFolder(const QString &folder, QVector<Entry> *entries, QString *error)
{
    QDir dir(folder);
    const QFileInfoList infos = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                  | QDir::NoDotAndDotDot, QDir::NoSort);
    if (!dir.isReadable()) {
        *error = QStringLiteral("cannot list the folder %1").arg(folder);
        return false;
    }
    for (const QFileInfo &info : infos) {
        Entry entry;
        entry.name = info.fileName().toUtf8();
        entry.nameConverts = QString::fromUtf8(entry.name) == info.fileName();
        entry.path = info.filePath();
        entry.link = info.isSymLink() || info.isJunction();
        entry.kind = !info.exists() ? Entry::Kind::Broken
                : info.isDir()      ? Entry::Kind::Folder
                : info.isFile()     ? Entry::Kind::File
                                    : Entry::Kind::Other;
        entry.size = info.size();
        if (entry.link && entry.kind != Entry::Kind::Broken)
            entry.target = info.canonicalFilePath();
        entries->append(entry);
    }
    return true;
}

#endif

} // namespace

// The walk below the root: what it finds goes into the folder, the first thing it cannot read
// stops it.
class SourceWalk
{
public:
    SourceWalk(const SourceFolder::Options &options, const QString &canonicalRoot, SourceFolder &folder)
        : options(options), canonicalRoot(canonicalRoot), folder(folder)
    {
    }

    bool walk(const QString &path, const QByteArray &relative, const QString &canonical, QString *error);

private:
    bool take(const Entry &entry, const QByteArray &relative, const QString &canonical, QString *error,
              QVector<QByteArray> *packed);

    const SourceFolder::Options &options;
    QString canonicalRoot;
    SourceFolder &folder;
    QStringList chain; // the canonical folders from the root down to the one being listed
};

bool SourceWalk::walk(const QString &path, const QByteArray &relative, const QString &canonical, QString *error)
{
    QVector<Entry> entries;
    if (!listFolder(path, &entries, error))
        return false;
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    chain.append(canonical);
    QVector<QByteArray> packed;
    for (const Entry &entry : qAsConst(entries)) {
        const QByteArray itemRelative = relative.isEmpty() ? entry.name : relative + '/' + entry.name;
        if (!take(entry, itemRelative, canonical + QLatin1Char('/') + QString::fromUtf8(entry.name), error, &packed))
            return false;
    }
    chain.removeLast();
    for (const QString &collision : PackageNames::collisions(packed)) {
        const QString where = relative.isEmpty() ? QString() : QStringLiteral(" in %1/").arg(QString::fromUtf8(relative));
        folder.badNames += QStringLiteral("%1%2: one file on Windows").arg(collision, where);
    }
    return true;
}

// Decides about one entry of a listing: left out, refused, or packed (and a folder walked).
bool SourceWalk::take(const Entry &entry, const QByteArray &relative, const QString &canonical, QString *error,
                      QVector<QByteArray> *packed)
{
    const QString shown = PackageNames::printable(relative);
    const bool isFolder = entry.kind == Entry::Kind::Folder;
    const QString reason = options.exclusions.match(QString::fromUtf8(relative), isFolder);
    if (!reason.isEmpty()) {
        folder.excluded.append({ shown + (isFolder ? QStringLiteral("/") : QString()), reason });
        return true;
    }
    if (entry.kind == Entry::Kind::Broken || entry.kind == Entry::Kind::Other) {
        *error = QStringLiteral("%1 is neither a file nor a folder (a broken link or a device)").arg(entry.path);
        return false;
    }
    const QString nameProblem = entry.nameConverts ? PackageNames::problem(entry.name)
                                                   : QStringLiteral("the name has no UTF-8 form");
    if (!nameProblem.isEmpty()) {
        folder.badNames += QStringLiteral("%1: %2").arg(shown, nameProblem);
        return true;
    }

    const QString reached = entry.link ? entry.target : canonical;
    if (entry.link && !CanonicalPath::isWithin(reached, canonicalRoot) && !options.followLinksOut) {
        folder.outsideLinks += QStringLiteral("%1 leads to %2").arg(shown, reached);
        return true;
    }
    if (CanonicalPath::isWithin(reached, options.canonicalOutFolder)) {
        folder.outFolderLinks += QStringLiteral("%1 leads to %2").arg(shown, reached);
        return true;
    }
    packed->append(entry.name);

    SourceFolder::Item item;
    item.path = entry.path;
    if (!isFolder) {
        item.name = relative;
        item.size = entry.size;
#ifndef Q_OS_WIN
        item.executable = entry.executable;
#endif
        folder.list.append(item);
        return true;
    }
    const auto holdsTheLink = [&reached](const QString &above) { return CanonicalPath::isWithin(above, reached); };
    if (entry.link && std::any_of(chain.cbegin(), chain.cend(), holdsTheLink)) {
        *error = QStringLiteral("%1 is a link to %2, a folder that holds it: the package would have no end")
                         .arg(entry.path, reached);
        return false;
    }
    item.folder = true;
    item.name = relative + '/';
    folder.list.append(item);
    return walk(entry.path, relative, reached, error);
}

std::optional<SourceFolder> SourceFolder::scan(const QString &root, const Options &options, QString *error)
{
    const QFileInfo info(root);
    if (!info.exists()) {
        *error = QStringLiteral("the folder %1 does not exist").arg(root);
        return std::nullopt;
    }
    if (!info.isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(root);
        return std::nullopt;
    }
    SourceFolder folder;
    SourceWalk walk(options, info.canonicalFilePath(), folder);
    if (!walk.walk(info.absoluteFilePath(), QByteArray(), info.canonicalFilePath(), error))
        return std::nullopt;
    std::sort(folder.list.begin(), folder.list.end(),
              [](const Item &a, const Item &b) { return a.name < b.name; });
    return folder;
}

qint64 SourceFolder::totalSize() const
{
    qint64 total = 0;
    for (const Item &item : list)
        total += item.size;
    return total;
}
