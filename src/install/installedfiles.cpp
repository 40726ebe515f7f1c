/*
 * Writes the list of installed files as text and reads it back strictly. write() saves what
 * serialize() builds; read() checks the file, passes its bytes to parse() and keeps the paths as
 * keys from keyOf(), which contains() then looks up. Anything parse() rejects leaves the record
 * Refused, with a reason and no files.
 */
#include "installedfiles.h"

#include "install/installfolders.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

// parse() compares this line whole, so changing it makes it refuse the records already on disk.
const QByteArray Header = QByteArrayLiteral("tolva-package-files 1");
const QByteArray FilePrefix = QByteArrayLiteral("file ");
const QByteArray End = QByteArrayLiteral("end");

QByteArray encoded(const QString &path)
{
    // Slashes stay readable, while a line break becomes %0A and cannot split an entry: "data/a
    // b.txt" is written as "data/a%20b.txt".
    return QUrl::toPercentEncoding(path, QByteArrayLiteral("/"));
}

std::optional<QStringList> refuse(QString *problem, const QString &why)
{
    if (problem)
        *problem = why;
    return std::nullopt;
}

} // namespace

QString InstalledFiles::fileName()
{
    return QStringLiteral(".package-files");
}

QString InstalledFiles::filePath(const QString &folder)
{
    return folder + QLatin1Char('/') + fileName();
}

QString InstalledFiles::keyOf(const QString &relativePath)
{
#ifdef Q_OS_WIN
    // On Windows "Data/A.txt" and "data/a.txt" give the same key.
    return relativePath.toCaseFolded();
#else
    return relativePath;
#endif
}

bool InstalledFiles::contains(const QString &relativePath) const
{
    return m_files.contains(keyOf(relativePath));
}

// An empty list gives just the first and last lines, which parse() accepts as a record of no
// files. The paths are not checked here: one that is not a clean relative path, or that is given
// twice, makes parse() refuse the whole text.
QByteArray InstalledFiles::serialize(const QStringList &files)
{
    QByteArray text = Header + '\n';
    for (const QString &file : files)
        text += FilePrefix + encoded(file) + '\n';
    return text + End + '\n';
}

std::optional<QStringList> InstalledFiles::parse(const QByteArray &text, QString *problem)
{
    if (text.size() > MaximumFileSize)
        return refuse(problem, QStringLiteral("larger than %1 bytes").arg(MaximumFileSize));
    // Together with the closing "end" line, this detects a text that was only partly written.
    if (!text.endsWith('\n'))
        return refuse(problem, QStringLiteral("cut short"));
    QByteArrayList lines = text.split('\n');
    lines.removeLast(); // after the last line end
    if (lines.isEmpty() || lines.first() != Header)
        return refuse(problem, QStringLiteral("not a record of installed files"));
    if (lines.size() < 2 || lines.last() != End)
        return refuse(problem, QStringLiteral("cut short"));

    QStringList files;
    QSet<QString> keys;
    // Runs between the first line and the "end" line. Messages count lines from one, hence index +
    // 1.
    for (int index = 1; index < lines.size() - 1; ++index) {
        const QByteArray &line = lines.at(index);
        if (!line.startsWith(FilePrefix))
            return refuse(problem, QStringLiteral("line %1 names no file").arg(index + 1));
        // Kept undecoded to compare with a fresh encoding: "a%2Fb" decodes to "a/b", which encodes
        // as "a/b", so the line is refused.
        const QByteArray raw = line.mid(FilePrefix.size());
        const QString path = QUrl::fromPercentEncoding(raw);
        // Only the writer's own spelling: one text, one path.
        if (encoded(path) != raw || !InstallFolders::isCleanRelativePath(path))
            return refuse(problem, QStringLiteral("line %1 holds no path inside the installation").arg(index + 1));
        // Compared by key, so on Windows two spellings that differ only in case are duplicates.
        const QString key = keyOf(path);
        if (keys.contains(key))
            return refuse(problem, QStringLiteral("line %1 names a file twice").arg(index + 1));
        keys.insert(key);
        files += path;
    }
    return files;
}

InstalledFiles InstalledFiles::read(const QString &folder)
{
    InstalledFiles record;
    const QString path = filePath(folder);
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test makes that a refused
    // record and not a missing one.
    if (!info.exists() && !info.isSymLink())
        return record;
    // Set ahead of the checks, so that each early return below reports a refusal.
    record.m_state = State::Refused;
    QFile file(path);
    if (info.isSymLink() || !info.isFile() || !file.open(QIODevice::ReadOnly)) {
        record.m_problem = QStringLiteral("cannot read ") + path;
        return record;
    }
    if (file.size() > MaximumFileSize) {
        record.m_problem = path + QStringLiteral(": larger than %1 bytes").arg(MaximumFileSize);
        return record;
    }
    QString problem;
    // Reads one byte past the limit, so that parse() also refuses a file that grew after its size
    // was checked.
    const std::optional<QStringList> files = parse(file.read(MaximumFileSize + 1), &problem);
    if (!files) {
        record.m_problem = path + QStringLiteral(": ") + problem;
        return record;
    }
    record.m_state = State::Recorded;
    for (const QString &file : *files)
        record.m_files.insert(keyOf(file));
    return record;
}

bool InstalledFiles::write(const QString &folder, const QStringList &files)
{
    const QString path = filePath(folder);
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    InstallFolders::setHidden(path, false);
    // Writes to a temporary file that replaces the record only on commit(), so a failed write
    // leaves the previous record whole.
    QSaveFile file(path);
    const QByteArray text = serialize(files);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    // Done after a failed write too, since the earlier record may still be there and was made
    // visible above.
    InstallFolders::setHidden(path, true);
    return written;
}
