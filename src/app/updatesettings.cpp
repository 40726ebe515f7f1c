#include "updatesettings.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString defaultInstallFolder()
{
    QString folder = QStringLiteral(TOLVA_INSTALL_DIR);
    if (folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    return QDir::toNativeSeparators(folder);
}

bool isUsableFolder(const QString &folder)
{
    return !folder.isEmpty() && (QFileInfo(folder).isDir() || QDir().mkpath(folder));
}

} // namespace

UpdateSettings UpdateSettings::defaults()
{
    UpdateSettings settings;
    settings.packageUrl = QStringLiteral(TOLVA_PACKAGE_URL);
    settings.programFolder = QCoreApplication::applicationDirPath();
    settings.tempFolder = resolveTempFolder(QDir::tempPath(), settings.programFolder);
    settings.installFolder = defaultInstallFolder();
    settings.desktopFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    settings.publicKey = QStringLiteral(TOLVA_PUBLIC_KEY);
    settings.caCertificates = QByteArrayLiteral(TOLVA_CA_CERTIFICATES);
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
