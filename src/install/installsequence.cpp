#include "installsequence.h"

#include "installedprograms.h"
#include "shortcut.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void createProgramShortcuts(const UpdateSettings &settings)
{
    // A user without a desktop folder (never logged in to a desktop, or removed it) still gets
    // the shortcuts, where the desktop will show them.
    QDir().mkpath(settings.desktopFolder);
    for (const InstalledPrograms::Program &program : InstalledPrograms::all()) {
        const QString target = QDir::toNativeSeparators(
                settings.installFolder + QLatin1Char('/') + program.fileName);
        createShortcut(target, program.shortcutName, settings.desktopFolder);
    }
}

} // namespace

namespace InstallSequence {

QString packagePath(const UpdateSettings &settings)
{
    return QDir::toNativeSeparators(settings.tempFolder + QLatin1String("/Tolva.zip"));
}

void finishInstallation(const UpdateSettings &settings, int unpackResult)
{
    QFile::remove(settings.tempFolder + QLatin1String("/TolvaServer.zip"));
    createProgramShortcuts(settings);

    if (!QFileInfo::exists(settings.programFolder + QLatin1String("/Server.exe")))
        qDebug() << "Zip ret: " << unpackResult;
}

} // namespace InstallSequence
