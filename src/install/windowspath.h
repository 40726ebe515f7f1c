#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include "install/zipextract_p.h"

#include <QDir>
#include <QString>

#include <cstdlib>

// The path in the long form that Windows takes past MAX_PATH (\\?\), cleaned as Windows cleans
// every path it is given: what the extraction writes is reached at the same name.
inline QString windowsSystemPath(const QString &path)
{
    wchar_t *wide = system_path_utf16(QDir::toNativeSeparators(path).toUtf8().constData());
    if (!wide)
        return QDir::toNativeSeparators(path);
    const QString system = QString::fromWCharArray(wide);
    std::free(wide);
    return system;
}
#endif
