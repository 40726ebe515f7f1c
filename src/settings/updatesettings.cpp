#include "updatesettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString resolveInstallFolder(const QString &configured)
{
    QString folder = configured;
    if (folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    return QDir::toNativeSeparators(folder);
}

bool isUsableFolder(const QString &folder)
{
    return !folder.isEmpty() && (QFileInfo(folder).isDir() || QDir().mkpath(folder));
}

} // namespace

UpdateSettings UpdateSettings::fromBuildValues(const BuildValues &values)
{
    UpdateSettings settings;
    settings.packageUrl = values.packageUrl;
    settings.programFolder = QCoreApplication::applicationDirPath();
    settings.tempFolder = resolveTempFolder(QDir::tempPath(), settings.programFolder);
    settings.installFolder = resolveInstallFolder(values.installFolder);
    settings.desktopFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    settings.publicKey = values.publicKey;
    settings.caCertificates = values.caCertificates;
    return settings;
}

QString UpdateSettings::resolveTempFolder(const QString &reported, const QString &programFolder)
{
    // Resolved once: the download, the installation and the moved-aside copy must all agree,
    // or the installation opens a package at the root of the file system.
    if (isUsableFolder(reported))
        return QDir::fromNativeSeparators(reported);
    const QString fallback = programFolder + QStringLiteral("/tmp");
    QDir().mkpath(fallback);
    return fallback;
}
