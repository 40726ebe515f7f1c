/*
 * Resolves paths, also of folders not made yet, and tells whether one lies within another;
 * isWithin compares text alone, so pass it results of the function above it.
 */
#include "canonicalpath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace CanonicalPath {

QString of(const QString &path)
{
    QString existing = QFileInfo(path).absoluteFilePath();
    QStringList missing;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        // Prepended to keep the order: with only /data existing, /data/new/sub leaves "new",
        // "sub".
        missing.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    const QString resolved = QFileInfo(existing).canonicalFilePath();
    return missing.isEmpty() ? resolved : QDir::cleanPath(resolved + QLatin1Char('/') + missing.join(QLatin1Char('/')));
}

bool isWithin(const QString &inner, const QString &outer)
{
#ifdef Q_OS_WIN
    const Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity sensitivity = Qt::CaseSensitive;
#endif
    if (inner.isEmpty() || outer.isEmpty())
        return false;
    // The added slash keeps /database from counting as inside /data.
    return inner.compare(outer, sensitivity) == 0
            || inner.startsWith(outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/'), sensitivity);
}

} // namespace CanonicalPath
