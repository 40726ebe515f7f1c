// Renders the updater window in its looks (start, known progress with speed and time left,
// unknown size, complete, waiting to retry, failed, failed with Retry focused by the keyboard,
// installing, installation failed, an installation that cannot be made complete, a release
// older than the installed one or than the updater, a release that names its version) and the
// notice of a second start to PNG files, for reviewing the design without a package server;
// with QT_SCALE_FACTOR set, as a screen scaled that much shows it.

#include "ui/anotherrunnotice.h"
#include "ui/highdpi.h"
#include "ui/update.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTcpServer>
#include <QTextStream>
#include <QTimer>

#include <functional>

namespace {

// Longer than the bar's animation, so the picture shows where the bar comes to rest.
constexpr int SettleMs = 500;

void settle(int milliseconds = SettleMs)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Takes connections and never answers, so the window's own download stays under way and
// only the reports below reach the window.
QString silentPackageUrl()
{
    static QTcpServer server;
    if (!server.isListening())
        server.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(server.serverPort());
}

UpdateFailure failure(UpdateFailure::Reason reason, const QString &path = QString(), int httpStatus = 0)
{
    UpdateFailure failure;
    failure.reason = reason;
    failure.path = path;
    failure.httpStatus = httpStatus;
    return failure;
}

bool render(const QString &path, const std::function<void(Update &)> &report)
{
    UpdateSettings settings = UpdateSettings::defaults();
    settings.packageUrl = silentPackageUrl();
    settings.stallTimeoutMs = 3600 * 1000;
    settings.retryDelaysMs.clear();
    Update window(settings);
    window.show();
    report(window);
    settle();
    if (window.grab().save(path))
        return true;
    QTextStream(stderr) << "cannot write " << path << '\n';
    return false;
}

// A second start whose running run cannot bring its window forward.
bool renderNotice(const QString &path)
{
    const std::unique_ptr<QMessageBox> notice = anotherRunNotice(QStringLiteral("C:/Tolva"));
    notice->show();
    settle();
    if (notice->grab().save(path))
        return true;
    QTextStream(stderr) << "cannot write " << path << '\n';
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    HighDpi::enable(); // as the program does
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString folder = arguments.size() > 1 ? arguments.at(1) : QStringLiteral("screenshots");
    QDir().mkpath(folder);

    const qlonglong total = 123731968;
    const bool ok =
        render(folder + "/1-start.png", [](Update &) {})
        && render(folder + "/2-known-progress.png",
                  [total](Update &w) {
                      // Two reports apart in time, then the next second's speed and time left.
                      const auto whole = UpdateFlow::Transfer::WholePackage;
                      w.handleDownloadProgress(qlonglong(total * 0.42) - 6 * 1048576LL, total, 37.0, whole);
                      settle(2000);
                      w.handleDownloadProgress(qlonglong(total * 0.42), total, 42.0, whole);
                      settle(1100);
                  })
        && render(folder + "/3-unknown-size.png",
                  [](Update &w) {
                      for (int report = 1; report <= 60; ++report)
                          w.slotProgress(report * 442368LL, -1, -1.0);
                  })
        && render(folder + "/4-complete.png", [total](Update &w) { w.slotProgress(total, total, 100.0); })
        && render(folder + "/5-retry-wait.png",
                  [total](Update &w) {
                      w.slotProgress(qlonglong(total * 0.63), total, 63.0);
                      settle();
                      w.handleRetryPending(failure(UpdateFailure::Reason::ConnectionClosed), 4, 2, 5);
                  })
        && render(folder + "/6-failed.png", [total](Update &w) {
               w.slotProgress(qlonglong(total * 0.63), total, 63.0);
               settle();
               w.handleDownloadFailed(failure(UpdateFailure::Reason::HttpStatus, QString(), 404));
           })
        && render(folder + "/6-failed-retry-focused.png", [total](Update &w) {
               w.slotProgress(qlonglong(total * 0.63), total, 63.0);
               settle();
               w.handleDownloadFailed(failure(UpdateFailure::Reason::HttpStatus, QString(), 404));
               // The keyboard's way to Retry: Tab gives it the focus, which shows.
               QApplication::setActiveWindow(&w);
               QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
               QApplication::sendEvent(&w, &tab);
           })
        && render(folder + "/7-installing.png", [total](Update &w) {
               w.slotProgress(total, total, 100.0);
               settle();
               const qlonglong unpacked = 287520000;
               w.handleInstallProgress(qlonglong(unpacked * 0.45), unpacked);
           })
        && render(folder + "/8-install-failed.png", [total](Update &w) {
               w.slotProgress(total, total, 100.0);
               settle();
               // A file in use is found once the package is unpacked.
               w.handleInstallProgress(287520000, 287520000);
               w.handleInstallFailed(failure(UpdateFailure::Reason::FileInUse, QStringLiteral("TolvaServer1.exe")));
           })
        && render(folder + "/9-recovery-failed.png", [](Update &w) {
               // A start that finds an installation it can neither finish nor undo.
               w.handleInstallFailed(failure(UpdateFailure::Reason::InstallationIncomplete, QStringLiteral("C:/Tolva")));
           })
        && render(folder + "/11-older-than-installed.png", [total](Update &w) {
               // A valid signature of an older release than the installed one: refused.
               w.slotProgress(total, total, 100.0);
               settle();
               w.handleDownloadFailed(failure(UpdateFailure::Reason::OlderThanInstalled));
           })
        && render(folder + "/12-older-than-updater.png", [total](Update &w) {
               w.slotProgress(total, total, 100.0);
               settle();
               w.handleDownloadFailed(failure(UpdateFailure::Reason::OlderThanUpdater));
           })
        && render(folder + "/13-installing-version.png", [total](Update &w) {
               w.slotProgress(total, total, 100.0);
               settle();
               const qlonglong unpacked = 287520000;
               w.handleInstallingVersion(QStringLiteral("1.4.2"));
               w.handleInstallProgress(qlonglong(unpacked * 0.45), unpacked);
           })
        && renderNotice(folder + "/10-another-run.png");
    return ok ? 0 : 1;
}
