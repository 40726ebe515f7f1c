// Runs one Download worker on a URL, the way the updater window does, and prints the seconds from
// the start of the worker to the arrival of signalFinished. Exit code 0 when signalFinished arrived.
#include "download/download.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3) {
        QTextStream(stderr) << "usage: downloaddriver URL FOLDER\n";
        return 2;
    }

    Download download(arguments.at(1), arguments.at(2));
    qlonglong reports = 0;
    double seconds = -1.0;
    QElapsedTimer clock;
    // Queued to this thread, as the window receives them.
    QObject::connect(&download, &Download::signalProgress, &app, [&reports] { ++reports; });
    QObject::connect(&download, &Download::signalFinished, &app,
                     [&seconds, &clock] { seconds = clock.nsecsElapsed() / 1e9; });
    QObject::connect(&download, &QThread::finished, &app, &QCoreApplication::quit);

    clock.start();
    download.start();
    app.exec();
    download.wait();
    QCoreApplication::processEvents(); // reports still queued when the thread ended

    QTextStream(stdout) << "seconds " << seconds << " reports " << reports << '\n';
    return seconds >= 0.0 ? 0 : 1;
}
