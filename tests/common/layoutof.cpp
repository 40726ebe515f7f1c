#include "layoutof.h"

#include <QBuffer>

PackageLayout layoutOf(const QByteArray &archive)
{
    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly);
    QString error;
    const std::optional<PackageLayout> layout = PackageLayout::readFile(buffer, &error);
    if (!layout)
        qFatal("layoutOf: the archive's layout cannot be read: %s", qPrintable(error));
    return *layout;
}
