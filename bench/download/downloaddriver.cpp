// Runs one Download worker on a URL, the way the updater window does, and prints the seconds from
// the start of the worker to the arrival of signalFinished. Exit code 0 when signalFinished arrived.
//
// With retry waits (seconds, comma-separated) an attempt that fails for a transient reason is
// followed by another after the next wait, as the update flow does; the seconds then include the
// waits.
#include "download/download.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 3 && arguments.size() != 4) {
        QTextStream(stderr) << "usage: downloaddriver URL FOLDER [RETRY_WAITS]\n";
        return 2;
    }
    QList<int> waits;
    for (const QString &wait : arguments.value(3).split(QLatin1Char(','), Qt::SkipEmptyParts))
        waits.append(wait.toInt());

    Download download(arguments.at(1), arguments.at(2));
    qlonglong reports = 0;
    int attempts = 1;
    bool retrying = false;
    double seconds = -1.0;
    QElapsedTimer clock;
    // Queued to this thread, as the window receives them.
    QObject::connect(&download, &Download::signalProgress, &app, [&reports] { ++reports; });
    QObject::connect(&download, &Download::signalFinished, &app,
                     [&seconds, &clock] { seconds = clock.nsecsElapsed() / 1e9; });
    QObject::connect(&download, &Download::signalFailed, &app, [&](const DownloadError &error) {
        if (!error.isTransient() || waits.isEmpty())
            return;
        retrying = true;
        QTimer::singleShot(waits.takeFirst() * 1000, &app, [&] {
            retrying = false;
            ++attempts;
            download.wait();
            download.start();
        });
    });
    QObject::connect(&download, &QThread::finished, &app, [&retrying] {
        if (!retrying)
            QCoreApplication::quit();
    });

    clock.start();
    download.start();
    app.exec();
    download.wait();
    QCoreApplication::processEvents(); // reports still queued when the thread ended

    QTextStream(stdout) << "seconds " << seconds << " reports " << reports << " attempts " << attempts << '\n';
    return seconds >= 0.0 ? 0 : 1;
}
