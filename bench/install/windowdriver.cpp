// Runs the updater's window through a whole update from a package URL and measures how long
// its event loop was kept from running while the package installed:
//   windowdriver PACKAGE_URL INSTALL_FOLDER TEMP_FOLDER
// A 1 ms timer runs on the window's thread; the longest wait between two of its ticks while
// the flow is installing is the longest time the window could not repaint or react.
// Prints "longest_block_ms ticks_over_16ms ticks_over_50ms install_seconds".

#include "flow/updateflow.h"
#include "ui/update.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

namespace {

void quiet(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        QTextStream(stderr) << text << '\n';
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        QTextStream(stderr) << "usage: windowdriver PACKAGE_URL INSTALL_FOLDER TEMP_FOLDER\n";
        return 2;
    }
    qInstallMessageHandler(quiet);

    UpdateSettings settings = UpdateSettings::defaults();
    settings.packageUrl = arguments[1];
    settings.installFolder = arguments[2];
    settings.tempFolder = arguments[3];
    settings.desktopFolder = arguments[3] + QStringLiteral("/Desktop");
    settings.retryDelaysMs.clear();
    Update window(settings);
    window.show();
    auto *flow = window.findChild<UpdateFlow *>();

    QElapsedTimer sinceTick;
    QElapsedTimer installing;
    qint64 longest = 0;
    int over16 = 0;
    int over50 = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (flow->state() != UpdateFlow::State::Installing) {
            sinceTick.invalidate();
            return;
        }
        if (!installing.isValid())
            installing.start();
        if (sinceTick.isValid()) {
            const qint64 gap = sinceTick.elapsed();
            longest = qMax(longest, gap);
            over16 += gap > 16;
            over50 += gap > 50;
        }
        sinceTick.start();
    });
    ticker.start(1);
    // A refused package would wait for someone to close the message box.
    bool boxShown = false;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            boxShown = true;
            box->close();
        }
    });
    boxWatch.start(100);
    const int exitCode = app.exec();
    if (boxShown) {
        QTextStream(stderr) << "the package was refused or failed to unpack\n";
        return 1;
    }
    if (exitCode != 0 || flow->state() != UpdateFlow::State::Finished) {
        QTextStream(stderr) << "the update did not finish\n";
        return 1;
    }
    QTextStream(stdout) << longest << ' ' << over16 << ' ' << over50 << ' '
                        << QString::number(installing.elapsed() / 1000.0, 'f', 2) << '\n';
    return 0;
}
