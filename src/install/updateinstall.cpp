#include "ui/update.h"

#include "download/download.h"
#include "install/installedprograms.h"
#include "install/installfolders.h"
#include "install/shortcut.h"
#include "install/zipextract.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

namespace {

void createProgramShortcuts(const UpdateSettings &settings)
{
    for (const InstalledPrograms::Program &program : InstalledPrograms::all()) {
        const QString target = QDir::toNativeSeparators(
                settings.installFolder + QLatin1Char('/') + program.fileName);
        createShortcut(target, program.shortcutName, settings.desktopFolder);
    }
}

} // namespace

void Update::slotFinished()
{
    downloadWorker->quit();
    // The window is the timer's context, so a window gone before it fires installs nothing.
    QTimer::singleShot(500, Qt::PreciseTimer, this, [this] { slotInstall(); });
}

void Update::slotInstall()
{
    const QString packagePath =
            QDir::toNativeSeparators(settings.tempFolder + QLatin1String("/Tolva.zip"));
    const QString previousInstallation =
            QDir::toNativeSeparators(settings.tempFolder + QLatin1String("/Tolva"));

    InstallFolders::moveDirectory(settings.installFolder, previousInstallation);

    const int ret = extract_zip_to_folder(packagePath.toStdString().c_str(),
                                          settings.installFolder.toStdString().c_str(),
                                          nullptr, nullptr);
    if (ret < 0) {
        QMessageBox::critical(this, QStringLiteral("错误"), QStringLiteral("文件解压失败!"),
                              QMessageBox::Ok, QMessageBox::NoButton);
        // The rest of the sequence still runs; the program ends when it returns.
        QCoreApplication::quit();
    }

    QFile::remove(settings.tempFolder + QLatin1String("/TolvaServer.zip"));
    createProgramShortcuts(settings);

    if (!QFileInfo::exists(settings.programFolder + QLatin1String("/Server.exe")))
        qDebug() << "Zip ret: " << ret;

    QCoreApplication::quit();
}
