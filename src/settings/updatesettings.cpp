#include "updatesettings.h"

#include "install/privatefolder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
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
    settings.rootKeys = values.rootKeys.split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
    settings.product = values.product;
    settings.channel = values.channel;
    settings.requireExpiry = values.requireExpiry;
    settings.requireVersion = values.requireVersion;
    settings.minimumTimestamp = values.minimumTimestamp;
    settings.minimumKeysVersion = values.minimumKeysVersion;
    return settings;
}

QString UpdateSettings::resolveTempFolder(const QString &reported, const QString &programFolder)
{
    // Resolved once: the download, the installation and the moved-aside copy must all agree,
    // or the installation opens a package at the root of the file system.
    if (isUsableFolder(reported)) {
        const QString folder = QDir::fromNativeSeparators(reported);
        if (!PrivateFolder::isShared(folder))
            return folder;
        // Every user may create names in a shared folder, and so take the package's, the
        // moved-aside copy's or the work of a swap's first. A folder of this user's own in it
        // takes its place.
        const QString own = folder + QLatin1Char('/') + PrivateFolder::nameInShared();
        QString problem;
        if (PrivateFolder::make(own, &problem))
            return own;
        qWarning().noquote() << "Temporary folder refused:" << problem;
#ifdef Q_OS_UNIX
        // Taken by another user first: another folder of this user's, never the program's
        // own, which a program installed for every user cannot write.
        QString elsewhereProblem;
        const QString elsewhere = PrivateFolder::makeElsewhere(folder, &elsewhereProblem);
        if (!elsewhere.isEmpty()) {
            qWarning().noquote() << "Temporary folder used instead:" << elsewhere;
            return elsewhere;
        }
        qWarning().noquote() << "No other temporary folder:" << elsewhereProblem;
#endif
    }
    const QString fallback = programFolder + QStringLiteral("/tmp");
    QDir().mkpath(fallback);
    return fallback;
}
