// Runs one Download worker on a URL, the way the updater window does, and prints the seconds from
// the start of the worker to the arrival of signalFinished. Exit code 0 when signalFinished arrived.
//
// With retry waits (seconds, comma-separated) an attempt that fails for a transient reason is
// followed by another after the next wait, as the update flow does; the seconds then include the
// waits, and "waited" says how long they took, measured from each failure to the next start.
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
    double waited = 0.0;
    QElapsedTimer clock;
    QElapsedTimer waiting;
    // Queued to this thread, as the window receives them.
    QObject::connect(&download, &Download::signalProgress, &app, [&reports] { ++reports; });
    QObject::connect(&download, &Download::signalFinished, &app,
                     [&seconds, &clock] { seconds = clock.nsecsElapsed() / 1e9; });
    QObject::connect(&download, &Download::signalFailed, &app, [&](const DownloadError &error) {
        if (!error.isTransient() || waits.isEmpty())
            return;
        retrying = true;
        waiting.start();
        // Precise, as the flow's retry timer: a coarse one may fire up to 5 % early.
        QTimer::singleShot(waits.takeFirst() * 1000, Qt::PreciseTimer, &app, [&] {
            retrying = false;
            ++attempts;
            download.wait();
            waited += waiting.nsecsElapsed() / 1e9;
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

    QTextStream(stdout) << "seconds " << seconds << " reports " << reports << " attempts " << attempts
                        << " waited " << waited << '\n';
    return seconds >= 0.0 ? 0 : 1;
}
