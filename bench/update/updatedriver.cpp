// Runs one whole update without a window, the way the updater does (download, the signature
// check when a key is given, moving the previous installation aside, unpacking, shortcuts),
// and prints the seconds from the start of the flow to its end, and those of each step.
//   updatedriver update URL SANDBOX [PUBLIC_KEY]
//     SANDBOX receives tmp/, Tolva/ and Desktop/; the caller empties it between runs.
//   updatedriver hash FILE
//     prints the seconds the in-process BLAKE2b hasher takes over FILE (read included).
#include "download/download.h"
#include "flow/updateflow.h"
#include "verify/packagehasher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTextStream>

namespace {

int runUpdate(const QStringList &arguments)
{
    const QString sandbox = arguments.at(3);
    UpdateSettings settings;
    settings.packageUrl = arguments.at(2);
    settings.tempFolder = sandbox + QStringLiteral("/tmp");
    settings.installFolder = sandbox + QStringLiteral("/Tolva");
    settings.desktopFolder = sandbox + QStringLiteral("/Desktop");
    settings.programFolder = sandbox;
    settings.publicKey = arguments.value(4);
    for (const QString &folder : { settings.tempFolder, settings.desktopFolder })
        QDir().mkpath(folder);

    UpdateFlow flow(settings);
    QElapsedTimer clock;
    double downloaded = -1.0;
    double installing = -1.0;
    double finished = -1.0;
    QObject::connect(flow.downloadWorker(), &Download::signalFinished, &flow,
                     [&] { downloaded = clock.nsecsElapsed() / 1e9; });
    QObject::connect(&flow, &UpdateFlow::stateChanged, &flow, [&](UpdateFlow::State state) {
        if (state == UpdateFlow::State::Installing && installing < 0)
            installing = clock.nsecsElapsed() / 1e9;
    });
    QObject::connect(&flow, &UpdateFlow::downloadFailed, qApp, &QCoreApplication::quit);
    QObject::connect(&flow, &UpdateFlow::finished, qApp, [&] {
        finished = clock.nsecsElapsed() / 1e9;
        QCoreApplication::quit();
    });

    clock.start();
    flow.start();
    QCoreApplication::exec();
    QTextStream(stdout) << "total " << finished << " downloaded " << downloaded << " checked "
                        << installing << '\n';
    return finished >= 0 ? 0 : 1;
}

int runHash(const QString &file)
{
    QElapsedTimer clock;
    clock.start();
    PackageHasher hasher;
    const bool read = hasher.addFile(file);
    QTextStream(stdout) << "seconds " << clock.nsecsElapsed() / 1e9 << " bytes " << hasher.bytesHashed()
                        << " hash " << hasher.result().toHex() << '\n';
    return read ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 4 && arguments.at(1) == QLatin1String("update"))
        return runUpdate(arguments);
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("hash"))
        return runHash(arguments.at(2));
    QTextStream(stderr) << "usage: updatedriver update URL SANDBOX [PUBLIC_KEY] | updatedriver hash FILE\n";
    return 2;
}
