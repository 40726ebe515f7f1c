#include "log/logging.h"
#include "log/supportlog.h"
#include "settings/updatesettings.h"
#include "singlerun.h"
#include "stoprequests.h"
#include "ui/anotherrunnotice.h"
#include "ui/highdpi.h"
#include "ui/update.h"
#include "verify/minisignkey.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslSocket>
#include <QSysInfo>

namespace {

QString keyDescription(const QString &publicKey)
{
    if (publicKey.isEmpty())
        return QStringLiteral("none, packages are not verified");
    const std::optional<MinisignKey> key = MinisignKey::parse(publicKey.toLatin1());
    return key ? QStringLiteral("key id ") + MinisignKey::keyIdText(key->keyId())
               : QStringLiteral("does not parse, every package is refused");
}

QString caDescription(const QByteArray &pem)
{
    if (pem.isEmpty())
        return QStringLiteral("the system's");
    return QStringLiteral("%1 pinned").arg(QSslCertificate::fromData(pem, QSsl::Pem).size());
}

// What support asks first: which program, built how, on what. Never a secret.
void logStart(const UpdateSettings &settings)
{
    qCInfo(lcSupport).noquote() << "Tolva Update" << TOLVA_VERSION << "with Qt" << qVersion() << "on"
                                << QSysInfo::prettyProductName() << QSysInfo::currentCpuArchitecture();
    qCInfo(lcSupport).noquote() << "package URL:" << loggedUrl(QUrl::fromUserInput(settings.packageUrl));
    qCInfo(lcSupport).noquote() << "installation folder:" << settings.installFolder;
    qCInfo(lcSupport).noquote() << "temporary folder:" << settings.tempFolder;
    qCInfo(lcSupport).noquote() << "public key:" << keyDescription(settings.publicKey);
    if (settings.verifiesPackages())
        qCInfo(lcSupport).noquote() << QStringLiteral("oldest release taken while none is installed: signed from %1%2")
                                               .arg(settings.minimumTimestamp)
                                               .arg(settings.requireVersion ? QStringLiteral("; versions required")
                                                                            : QString());
    qCInfo(lcSupport).noquote() << "CA certificates:" << caDescription(settings.caCertificates);
}

// A run that is ending after its close lets go of the installation within moments.
constexpr int ClosingRunWaitMs = 10000;

// Another run has the installation: its window comes forward, or the player learns why
// nothing happens. Nothing is downloaded, written or logged.
bool leaveItToTheRunningRun(SingleRun &run, const UpdateSettings &settings)
{
    const QString installFolder = QDir::toNativeSeparators(settings.installFolder);
    switch (run.askTheRunningRun()) {
    case SingleRun::Answer::BroughtForward:
        qDebug().noquote() << "Another run is updating" << installFolder << "- its window is brought forward";
        return true;
    case SingleRun::Answer::Closing:
        if (run.begin(ClosingRunWaitMs))
            return false;
        break;
    case SingleRun::Answer::NoAnswer:
        break;
    }
    qDebug().noquote() << "Another run is updating" << installFolder << "- it does not answer";
    const std::unique_ptr<QMessageBox> notice = anotherRunNotice(settings.installFolder);
    StopRequests stop;
    QObject::connect(&stop, &StopRequests::requested, notice.get(), &QMessageBox::reject);
    notice->exec();
    return true;
}

// How the screen scales the window: the first question about a blurred or cut-off window.
void logWindowScale(const QWidget &window)
{
    const qreal ratio = window.devicePixelRatioF();
    const QSize size = window.size() * ratio;
    qCInfo(lcSupport).noquote() << QStringLiteral("window: %1x%2 device pixels, scale %3")
                                           .arg(size.width()).arg(size.height()).arg(ratio);
}

} // namespace

int main(int argc, char *argv[])
{
    HighDpi::enable();
    QApplication app(argc, argv);
    // Players behind a proxy have it in the system's settings (Internet Settings on Windows,
    // http_proxy elsewhere); the package comes through it like everything else they fetch.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    const UpdateSettings settings = UpdateSettings::defaults();
    SingleRun run(settings.installFolder, settings.tempFolder);
    if (!run.begin() && leaveItToTheRunningRun(run, settings))
        return int(RunOutcome::AnotherRun);

    SupportLog supportLog(settings.tempFolder);
    logStart(settings);
    if (!run.listenProblem().isEmpty())
        qCInfo(lcSupport).noquote() << "later starts cannot reach this run:" << run.listenProblem();

    qDebug() << "OpenSSL支持情况:" << QSslSocket::supportsSsl();
    qDebug() << "OpenSSL Version:" << QSslSocket::sslLibraryBuildVersionString();

    Update window(settings);
    run.setBringForward([&window] { return window.bringForward(); });
    StopRequests stop;
    QObject::connect(&stop, &StopRequests::requested, &window, &Update::slotClose);
    window.show();
    logWindowScale(window);
    app.exec();
    const int exitCode = int(window.outcome());
    qCInfo(lcSupport) << "exit code" << exitCode;
    return exitCode;
}
