#include "keylistversion.h"

#include "trustedcomment.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

// A dot-file is hidden on Unix; Windows hides it by its attribute (setHidden below).
const char FileName[] = ".keys-version";

// A number of 18 digits and its line end; anything longer was not written by this class.
constexpr qint64 MaximumFileSize = 20;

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

KeyListVersion::KeyListVersion(const QString &installFolder)
    : path(QDir::fromNativeSeparators(installFolder) + QLatin1Char('/') + QLatin1String(FileName))
{
}

KeyListVersion::Reading KeyListVersion::read() const
{
    Reading reading;
    QFile file(path);
    if (!file.exists())
        return reading;
    reading.readable = false;
    if (!file.open(QIODevice::ReadOnly))
        return reading;
    const QByteArray text = file.read(MaximumFileSize + 1);
    if (text.size() > MaximumFileSize)
        return reading;
    reading.version = TrustedComment::parseTime(text.trimmed());
    reading.readable = reading.version.has_value();
    return reading;
}

bool KeyListVersion::write(qint64 version) const
{
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    setHidden(path, false);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly)
            && file.write(QByteArray::number(version) + '\n') > 0 && file.commit();
    setHidden(path, true);
    return written;
}
