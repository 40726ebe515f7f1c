// Runs the updater's window through an update from a package URL and closes it while the
// package installs, as a player clicks the close button:
//   closedriver PACKAGE_URL INSTALL_FOLDER TEMP_FOLDER FRACTION
// The close comes once FRACTION (0..1) of the package's bytes are unpacked, as the window shows
// it (with a package staged while it downloaded, 0 is the first report after the download).
// Prints "window_ms end_seconds unpacked_fraction staging_left": how long after the click the
// window was still on the screen, how long until the program ended (the window and its flow
// gone, as main() returns), how far the unpacking had got, and 1 when anything of the staging
// folder was left.

#include "flow/updateflow.h"
#include "log/supportlog.h"
#include "ui/update.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>

#include <memory>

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
    if (arguments.size() != 5) {
        QTextStream(stderr) << "usage: closedriver PACKAGE_URL INSTALL_FOLDER TEMP_FOLDER FRACTION\n";
        return 2;
    }
    qInstallMessageHandler(quiet);
    const double fraction = arguments[4].toDouble();

    // Everything but the folders as a test build has it; no settings of the build are read.
    UpdateSettings settings;
    settings.packageUrl = arguments[1];
    settings.installFolder = arguments[2];
    settings.tempFolder = arguments[3];
    settings.desktopFolder = arguments[3] + QStringLiteral("/Desktop");
    settings.programFolder = QCoreApplication::applicationDirPath();
    settings.retryDelaysMs.clear();
    SupportLog supportLog(settings.tempFolder);
    auto window = std::make_unique<Update>(settings);
    window->show();
    auto *flow = window->findChild<UpdateFlow *>();

    QElapsedTimer sinceClose;
    qint64 windowNs = -1;
    double unpackedWhenClosed = -1;
    QObject::connect(flow, &UpdateFlow::installProgress, [&](qlonglong unpacked, qlonglong total) {
        if (sinceClose.isValid() || total <= 0 || unpacked < fraction * total)
            return;
        unpackedWhenClosed = double(unpacked) / total;
        sinceClose.start();
        window->slotClose();
        if (!window->isVisible())
            windowNs = sinceClose.nsecsElapsed();
    });
    app.exec();
    window.reset();
    if (!sinceClose.isValid()) {
        QTextStream(stderr) << "the installation ended before the close\n";
        return 1;
    }
    const qint64 endNs = sinceClose.nsecsElapsed();
    if (windowNs < 0)
        windowNs = endNs;
    const bool stagingLeft = QFileInfo::exists(QDir::fromNativeSeparators(settings.installFolder) + QStringLiteral(".update"));
    QTextStream(stdout) << QString::number(windowNs / 1e6, 'f', 1) << ' ' << QString::number(endNs / 1e9, 'f', 3)
                        << ' ' << QString::number(unpackedWhenClosed, 'f', 2) << ' ' << (stagingLeft ? 1 : 0) << '\n';
    return 0;
}
