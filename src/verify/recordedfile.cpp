/*
 * Reads and replaces small one-line files, telling a missing file from one that does not open.
 */
#include "recordedfile.h"

#include "install/installfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace RecordedFile {

Line read(const QString &path, qint64 maximumSize)
{
    Line line;
    const QFileInfo info(path);
    // exists() follows links, so without the second test a link to nowhere would pass for no file
    // at all.
    if (!info.exists() && !info.isSymLink())
        return line;
    line.present = true;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return line;
    line.opened = true;
    // The one byte past the limit tells a file that is too long from one that just fits.
    const QByteArray text = file.read(maximumSize + 1);
    if (text.size() <= maximumSize)
        line.text = text.trimmed();
    return line;
}

bool write(const QString &path, const QByteArray &text)
{
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    InstallFolders::setHidden(path, false);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(text + '\n') > 0 && file.commit();
    InstallFolders::setHidden(path, true);
    return written;
}

} // namespace RecordedFile
