#include "installsequence.h"

#include "installedprograms.h"
#include "shortcut.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void createProgramShortcuts(const InstallSequence::Places &places)
{
    // A user without a desktop folder (never logged in to a desktop, or removed it) still gets
    // the shortcuts, where the desktop will show them.
    QDir().mkpath(places.desktopFolder);
    for (const InstalledPrograms::Program &program : InstalledPrograms::all()) {
        const QString target = QDir::toNativeSeparators(
                places.installFolder + QLatin1Char('/') + program.fileName);
        createShortcut(target, program.shortcutName, places.desktopFolder);
    }
}

} // namespace

namespace InstallSequence {

QString packagePath(const QString &tempFolder)
{
    return QDir::toNativeSeparators(tempFolder + QLatin1String("/Tolva.zip"));
}

void finishInstallation(const Places &places, int unpackResult)
{
    QFile::remove(places.tempFolder + QLatin1String("/TolvaServer.zip"));
    createProgramShortcuts(places);

    if (!QFileInfo::exists(places.programFolder + QLatin1String("/Server.exe")))
        qDebug() << "Zip ret: " << unpackResult;
}

} // namespace InstallSequence
