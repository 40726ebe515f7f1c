#include "recordedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

// A dot-file is hidden on Unix; Windows hides it by its attribute.
void setHidden(const QString &path, bool hidden)
{
#ifdef Q_OS_WIN
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    SetFileAttributesW(native.c_str(), hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN)
                                              : (attributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN)));
#else
    Q_UNUSED(path)
    Q_UNUSED(hidden)
#endif
}

} // namespace

namespace RecordedFile {

Line read(const QString &path, qint64 maximumSize)
{
    Line line;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return line;
    line.present = true;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return line;
    line.opened = true;
    const QByteArray text = file.read(maximumSize + 1);
    if (text.size() <= maximumSize)
        line.text = text.trimmed();
    return line;
}

bool write(const QString &path, const QByteArray &text)
{
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    setHidden(path, false);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(text + '\n') > 0 && file.commit();
    setHidden(path, true);
    return written;
}

} // namespace RecordedFile
