#include "installedtimestamp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace InstalledTimestamp {

namespace {

// A dot-file is hidden on Unix; Windows hides it by its attribute (setHidden below).
const char FileName[] = ".package-timestamp";

// Every number of 18 digits fits in a qint64, and no real timestamp needs more.
constexpr int MaximumDigits = 18;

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

QString filePath(const QString &installFolder)
{
    return installFolder + QLatin1Char('/') + QLatin1String(FileName);
}

Recorded recorded(const QString &installFolder)
{
    Recorded result;
    const QString path = filePath(installFolder);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return result;
    result.readable = false;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        result.problem = QStringLiteral("cannot read ") + path;
        return result;
    }
    // A file longer than a number and its line end is not one this program wrote.
    const QByteArray text = file.read(MaximumDigits + 3).trimmed();
    const bool digitsOnly = std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
    if (text.isEmpty() || text.size() > MaximumDigits || !digitsOnly) {
        result.problem = path + QStringLiteral(" holds no timestamp");
        return result;
    }
    result.readable = true;
    result.timestamp = text.toLongLong();
    return result;
}

std::optional<qint64> read(const QString &installFolder)
{
    return recorded(installFolder).timestamp;
}

bool write(const QString &installFolder, qint64 timestamp)
{
    const QString path = filePath(installFolder);
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    setHidden(path, false);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly)
            && file.write(QByteArray::number(timestamp) + '\n') > 0 && file.commit();
    setHidden(path, true);
    return written;
}

} // namespace InstalledTimestamp
