// Installs a package once, the way chosen on the command line, and prints how long it took:
//   installdriver today  PACKAGE INSTALL_FOLDER TEMP_FOLDER
//       renames the whole previous installation aside in one step (the least that moving it
//       aside file by file, as the installation did before staging, can cost), then unpacks
//       straight into the installation folder;
//   installdriver staged PACKAGE INSTALL_FOLDER TEMP_FOLDER
//       PackageInstaller: check, staged unpacking, journaled swap.
// Prints "total_seconds swap_seconds cleanup_seconds" (0 0 for today's way): the swap from the
// end of the unpacking to the last file placed (plan, journal, every move), the clean-up from
// there to the journal's removal (the emptied staging folder removed). The "true"/"false"
// lines of the staged way's moving aside are swallowed.

#include "install/installfilesystem.h"
#include "install/packageinstaller.h"
#include "install/zipextract.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace {

void quiet(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        QTextStream(stderr) << text << '\n';
}

// Notes when the unpacking has ended, when the last file was renamed into place and when
// the swap's journal is removed.
class TimedFileSystem : public InstallFileSystem
{
public:
    explicit TimedFileSystem(const QElapsedTimer &clock) : m_clock(clock) { }

    ParallelUnpack::Result unpack(const PackageArchive &package, const QString &folder, int threads,
                                  const UnpackProgress &progress) override
    {
        const ParallelUnpack::Result result = InstallFileSystem::unpack(package, folder, threads, progress);
        unpacked = m_clock.nsecsElapsed();
        return result;
    }
    bool rename(const QString &from, const QString &to) override
    {
        const bool renamed = InstallFileSystem::rename(from, to);
        placed = m_clock.nsecsElapsed();
        return renamed;
    }
    bool removeEntry(const QString &path) override
    {
        const bool removed = InstallFileSystem::removeEntry(path);
        if (path.endsWith(QLatin1String("/journal")))
            swapped = m_clock.nsecsElapsed();
        return removed;
    }

    qint64 unpacked = 0;
    qint64 placed = 0;
    qint64 swapped = 0;

private:
    const QElapsedTimer &m_clock;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5 || (arguments[1] != QLatin1String("today") && arguments[1] != QLatin1String("staged"))) {
        QTextStream(stderr) << "usage: installdriver today|staged PACKAGE INSTALL_FOLDER TEMP_FOLDER\n";
        return 2;
    }
    const QString package = arguments[2];
    const QString installFolder = arguments[3];
    const QString tempFolder = arguments[4];
    qInstallMessageHandler(quiet);

    QElapsedTimer clock;
    clock.start();
    double swapSeconds = 0;
    double cleanupSeconds = 0;
    if (arguments[1] == QLatin1String("today")) {
        // The whole installation renamed aside in one step: the least moving aside can cost.
        const QString aside = tempFolder + QStringLiteral("/Tolva");
        QDir(aside).removeRecursively();
        if (std::rename(QFile::encodeName(installFolder).constData(), QFile::encodeName(aside).constData()) != 0) {
            QTextStream(stderr) << "cannot move " << installFolder << " aside\n";
            return 1;
        }
        const int result = extract_zip_to_folder(package.toUtf8().constData(),
                                                 installFolder.toUtf8().constData(), nullptr, nullptr);
        if (result != 0) {
            QTextStream(stderr) << "extraction failed: " << result << '\n';
            return 1;
        }
    } else {
        TimedFileSystem fileSystem(clock);
        PackageInstaller installer(InstallLocations::of(installFolder, tempFolder), &fileSystem);
        const InstallResult result = installer.install(package);
        if (!result.succeeded()) {
            QTextStream(stderr) << "installation failed: " << result.detail() << '\n';
            return 1;
        }
        swapSeconds = double(fileSystem.placed - fileSystem.unpacked) / 1e9;
        cleanupSeconds = double(fileSystem.swapped - fileSystem.placed) / 1e9;
    }
    QTextStream(stdout) << QString::number(double(clock.nsecsElapsed()) / 1e9, 'f', 3) << ' '
                        << QString::number(swapSeconds, 'f', 3) << ' '
                        << QString::number(cleanupSeconds, 'f', 3) << '\n';
    return 0;
}
