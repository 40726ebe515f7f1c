// Runs one incremental update of the package in FOLDER from URL, as the updater would, and
// prints the seconds from the start to signalFinished with the bytes fetched and copied, the
// requests, whether the server was left to one range per request, how many local headers
// were predicted rather than fetched, and how many entries were made from deltas (with the bytes
// of their pieces fetched after all).
// Exit code 0 when the update finished incrementally.
#include "download/incremental/incrementaldownload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    // What the check of the copied entries costs: the same update without it.
    const bool uncheckedCopies = arguments.removeAll(QStringLiteral("--unchecked-copies")) > 0;
    // The road entry by entry, as without the package's chunk index.
    const bool withoutIndex = arguments.removeAll(QStringLiteral("--without-index")) > 0;
    // The chunks alone, as without the deltas beside the package.
    const bool withoutDeltas = arguments.removeAll(QStringLiteral("--without-deltas")) > 0;
    // Requests in flight once the server has shown it serves one range per request.
    int singleInFlight = 0;
    const int singleOption = arguments.indexOf(QStringLiteral("--single-in-flight"));
    if (singleOption > 0 && singleOption + 1 < arguments.size()) {
        singleInFlight = arguments.at(singleOption + 1).toInt();
        arguments.erase(arguments.begin() + singleOption, arguments.begin() + singleOption + 2);
    }
    if (arguments.size() < 3 || arguments.size() > 4) {
        QTextStream(stderr) << "usage: incrementaldriver [--unchecked-copies] [--without-index] [--without-deltas] [--single-in-flight N]"
                               " URL FOLDER [REQUESTS_IN_FLIGHT]\n";
        return 2;
    }

    IncrementalDownload update(arguments.at(1), arguments.at(2));
    if (arguments.size() == 4)
        update.setMaximumRequestsInFlight(arguments.at(3).toInt());
    if (singleInFlight > 0)
        update.setMaximumSingleRangesInFlight(singleInFlight);
    update.setVerifyCopiedEntries(!uncheckedCopies);
    update.setUseChunkIndex(!withoutIndex);
    update.setUseDeltas(!withoutDeltas);
    double seconds = -1.0;
    QString outcome = QStringLiteral("failed");
    QElapsedTimer clock;
    QObject::connect(&update, &IncrementalDownload::signalFinished, &app, [&] {
        seconds = clock.nsecsElapsed() / 1e9;
        outcome = QStringLiteral("finished");
    });
    QObject::connect(&update, &IncrementalDownload::signalFallBack, &app,
                     [&outcome] { outcome = QStringLiteral("fell-back"); });
    QObject::connect(&update, &QThread::finished, &app, &QCoreApplication::quit);

    clock.start();
    update.start();
    app.exec();
    update.wait();
    QCoreApplication::processEvents();

    QTextStream(stdout) << "seconds " << seconds << " fetched " << update.bytesFetched() << " copied "
                        << update.bytesCopied() << " requests " << update.requestCount() << " outcome "
                        << outcome << " single-ranges " << (update.usedSingleRanges() ? 1 : 0)
                        << " predicted " << update.headersPredicted() << " patched " << update.entriesPatched()
                        << " refetched " << update.patchedBytesFetched() << '\n';
    if (outcome != QLatin1String("finished"))
        QTextStream(stderr) << update.fallBackReason() << '\n';
    return outcome == QLatin1String("finished") ? 0 : 1;
}
