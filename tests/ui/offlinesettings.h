#pragma once

#include "settings/updatesettings.h"

#include <QHostAddress>
#include <QTcpServer>

// A loopback port that takes connections and never answers: a download from it stays under
// way, showing nothing but the window's first look, for as long as a test needs.
inline QString silentPackageUrl()
{
    static QTcpServer server;
    if (!server.isListening())
        server.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(server.serverPort());
}

// Settings for a window under test, every folder inside the given sandbox. Without a
// package URL of its own the window downloads from a server that never answers, so no
// report or failure of its own ever reaches the window while a test drives it.
inline UpdateSettings offlineSettings(const QString &sandbox, const QString &packageUrl = QString())
{
    UpdateSettings settings;
    settings.packageUrl = packageUrl.isEmpty() ? silentPackageUrl() : packageUrl;
    settings.tempFolder = sandbox;
    settings.installFolder = sandbox + QStringLiteral("/install");
    settings.desktopFolder = sandbox + QStringLiteral("/desktop");
    settings.programFolder = sandbox + QStringLiteral("/program");
    settings.stallTimeoutMs = 24 * 3600 * 1000;
    settings.retryDelaysMs.clear();
    return settings;
}
