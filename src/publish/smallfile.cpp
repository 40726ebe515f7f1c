#include "smallfile.h"

#include <QFile>

namespace SmallFile {

std::optional<QByteArray> read(const QString &path, qint64 maximumSize, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // One byte more than allowed tells an over-long file without reading it whole.
    const QByteArray contents = file.read(maximumSize + 1);
    if (contents.size() > maximumSize) {
        *error = QStringLiteral("%1 holds more than the %2 bytes allowed").arg(path).arg(maximumSize);
        return std::nullopt;
    }
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return contents;
}

} // namespace SmallFile
