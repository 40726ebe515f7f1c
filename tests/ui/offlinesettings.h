#pragma once

#include "app/updatesettings.h"

#include <QString>

// Settings for a window under test, every folder inside the given sandbox. Without a
// package URL of its own the worker gets none at all: it stops at once, before touching
// a folder or the network, and reports nothing to the window.
inline UpdateSettings offlineSettings(const QString &sandbox, const QString &packageUrl = QString())
{
    UpdateSettings settings;
    settings.packageUrl = packageUrl;
    settings.tempFolder = sandbox;
    settings.installFolder = sandbox + QStringLiteral("/install");
    settings.desktopFolder = sandbox + QStringLiteral("/desktop");
    settings.programFolder = sandbox + QStringLiteral("/program");
    return settings;
}
