#include "updatesettings.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

QString defaultInstallFolder()
{
    QString folder = QStringLiteral(TOLVA_INSTALL_DIR);
    if (folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    return QDir::toNativeSeparators(folder);
}

} // namespace

UpdateSettings UpdateSettings::defaults()
{
    UpdateSettings settings;
    settings.packageUrl = QStringLiteral(TOLVA_PACKAGE_URL);
    settings.tempFolder = QDir::tempPath();
    settings.installFolder = defaultInstallFolder();
    settings.desktopFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    settings.programFolder = QCoreApplication::applicationDirPath();
    settings.publicKey = QStringLiteral(TOLVA_PUBLIC_KEY);
    settings.caCertificates = QByteArrayLiteral(TOLVA_CA_CERTIFICATES);
    return settings;
}
