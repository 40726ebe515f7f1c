#include "recordednumber.h"

#include "trustedcomment.h"

#include "install/installfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// A number of 18 digits (every one fits in a qint64) and a line end; anything longer was not
// written by this program.
constexpr qint64 MaximumFileSize = 20;

} // namespace

RecordedNumber::RecordedNumber(const QString &folder, const char *fileName, const char *what)
    : path(folder + QLatin1Char('/') + QLatin1String(fileName)), what(QLatin1String(what))
{
}

RecordedNumber::Reading RecordedNumber::read() const
{
    Reading reading;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return reading;
    // A link to nowhere, a folder, a file that does not open: whatever was recorded is unknown.
    reading.readable = false;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        reading.problem = QStringLiteral("cannot read ") + path;
        return reading;
    }
    const QByteArray text = file.read(MaximumFileSize + 1);
    reading.value = text.size() <= MaximumFileSize ? TrustedComment::parseTime(text.trimmed()) : std::nullopt;
    reading.readable = reading.value.has_value();
    if (!reading.readable)
        reading.problem = path + QStringLiteral(" holds no ") + what;
    return reading;
}

bool RecordedNumber::write(qint64 value) const
{
    // Windows refuses to replace a hidden file; the attribute comes back after the write.
    InstallFolders::setHidden(path, false);
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly)
            && file.write(QByteArray::number(value) + '\n') > 0 && file.commit();
    InstallFolders::setHidden(path, true);
    return written;
}
