#include "installsequence.h"

#include "installfolders.h"
#include "shortcut.h"
#include "zipextract.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

struct ProgramShortcut
{
    const char *name; // UTF-8
    const char *program;
};

// In the order they are written to the desktop.
const ProgramShortcut programShortcuts[] = {
    { "Nerith服务端1", "TolvaServer1.exe" },
    { "Nerith服务端2", "TolvaServer2.exe" },
    { "Nerith客户端1", "TolvaClient1.exe" },
    { "Nerith客户端2", "TolvaClient2.exe" },
};

void createProgramShortcuts(const UpdateSettings &settings)
{
    for (const ProgramShortcut &shortcut : programShortcuts) {
        const QString target = QDir::toNativeSeparators(
                settings.installFolder + QLatin1Char('/') + QLatin1String(shortcut.program));
        createShortcut(target, QString::fromUtf8(shortcut.name), settings.desktopFolder);
    }
}

} // namespace

namespace InstallSequence {

QString packagePath(const UpdateSettings &settings)
{
    return QDir::toNativeSeparators(settings.tempFolder + QLatin1String("/Tolva.zip"));
}

int unpackPackage(const UpdateSettings &settings)
{
    const QString previousInstallation =
            QDir::toNativeSeparators(settings.tempFolder + QLatin1String("/Tolva"));
    InstallFolders::moveDirectory(settings.installFolder, previousInstallation);

    return extract_zip_to_folder(packagePath(settings).toStdString().c_str(),
                                 settings.installFolder.toStdString().c_str(), nullptr, nullptr);
}

void finishInstallation(const UpdateSettings &settings, int unpackResult)
{
    QFile::remove(settings.tempFolder + QLatin1String("/TolvaServer.zip"));
    createProgramShortcuts(settings);

    if (!QFileInfo::exists(settings.programFolder + QLatin1String("/Server.exe")))
        qDebug() << "Zip ret: " << unpackResult;
}

} // namespace InstallSequence
