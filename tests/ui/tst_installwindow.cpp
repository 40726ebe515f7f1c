// The window while a package installs: its event loop keeps answering during a 500 MB
// unpacking, the installing texts advance, a close cancels, and a failure the user can put
// right shows the failed look with Retry.

#include "ui/progressdisplay.h"
#include "ui/update.h"

#include "../install/installfixture.h"
#include "flowundertest.h"
#include "messagecapture.h"
#include "minihttpserver.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

constexpr int FileCount = 5000;
constexpr int FileSize = 100 * 1024; // 5,000 of them: 500 MB unpacked

const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "old server" },
    { QStringLiteral("data/old.dat"), "old data" },
};

// Zeros compress to almost nothing: a small download that unpacks to 500 MB.
FileTree largePackage()
{
    FileTree tree = programTree();
    const QByteArray zeros(FileSize, '\0'); // shared by every entry
    for (int index = 0; index < FileCount; ++index)
        tree.insert(QStringLiteral("data/%1/file%2.bin").arg(index % 50).arg(index), zeros);
    return tree;
}

double installingPercent(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^正在安装: ([0-9.]+)% \\("));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

} // namespace

class TestInstallWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void eventLoopAnswersWhileInstalling();
    void closeWhileUnpackingCancels();
    void failureTheUserCanPutRight();

private:
    void makeWindow(const QByteArray &package);
    // Runs the application's event loop until the window's flow ends the program, calling
    // onTick every 10 ms meanwhile; returns the loop's exit code (1 on giving up, 2 as soon as
    // a check in onTick has failed: a failed QVERIFY only returns from onTick).
    int runUntilQuit(const std::function<void()> &onTick = {});
    QLabel *statusLine() const { return window->findChild<QLabel *>(QStringLiteral("label_left")); }
    QFrame *bar() const { return window->findChild<QFrame *>(QStringLiteral("frame_progress")); }
    QPushButton *button(const char *name) const { return window->findChild<QPushButton *>(QLatin1String(name)); }

    QByteArray largePackageBytes;
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MiniHttpServer> server;
    std::unique_ptr<MessageCapture> log;
    std::unique_ptr<Update> window;
    UpdateSettings settings;
};

void TestInstallWindow::initTestCase()
{
    largePackageBytes = packageBytes(largePackage());
    QVERIFY(!largePackageBytes.isEmpty());
}

void TestInstallWindow::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
    log = std::make_unique<MessageCapture>();
}

void TestInstallWindow::cleanup()
{
    window.reset();
    server.reset();
    log.reset();
    sandbox.reset();
}

void TestInstallWindow::makeWindow(const QByteArray &package)
{
    server->setResponse("/Tolva.zip", MiniHttpServer::ok(package));
    settings = sandboxedSettings(sandbox->path(), server->url("/Tolva.zip").toString());
    QVERIFY(writeTree(settings.installFolder, previousInstallation));
    window = std::make_unique<Update>(settings);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

int TestInstallWindow::runUntilQuit(const std::function<void()> &onTick)
{
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    if (onTick) {
        connect(&ticker, &QTimer::timeout, this, [&onTick] {
            onTick();
            if (QTest::currentTestFailed())
                QCoreApplication::exit(2);
        });
    }
    ticker.start(10);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    giveUp.start(180000);
    return QCoreApplication::exec();
}

void TestInstallWindow::eventLoopAnswersWhileInstalling()
{
    makeWindow(largePackageBytes);
    int installingTicks = 0;
    QStringList texts;
    QList<int> barWidths;
    bool blueWhileInstalling = true;
    const auto onTick = [&] {
        const QString text = statusLine()->text();
        if (installingPercent(text) < 0)
            return;
        ++installingTicks;
        if (texts.isEmpty() || texts.last() != text) {
            texts += text;
            barWidths += bar()->width();
        }
        blueWhileInstalling &= bar()->styleSheet() == ProgressDisplay::knownProgressStyle();
    };

    QCOMPARE(runUntilQuit(onTick), 0);

    // A window blocked by the unpacking would not tick at all until it is over. How long its
    // event loop waits at most is a figure of the installation benchmark (bench/install), not
    // a bound for a test on a machine of unknown load.
    QVERIFY2(installingTicks >= 10, qPrintable(QString::number(installingTicks)));
    QVERIFY(blueWhileInstalling);
    QVERIFY2(texts.size() >= 3, qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY2(texts.first().startsWith(QStringLiteral("正在安装: 0.0% (0.0/")), qPrintable(texts.first()));
    for (int i = 1; i < texts.size(); ++i) {
        QVERIFY2(installingPercent(texts[i]) >= installingPercent(texts[i - 1]), qPrintable(texts[i]));
        QVERIFY(barWidths[i] >= barWidths[i - 1]);
    }

    QCOMPARE(QDir(settings.installFolder + QStringLiteral("/data")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 50);
    QCOMPARE(QFileInfo(settings.installFolder + QStringLiteral("/data/49/file4999.bin")).size(), qint64(FileSize));
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), previousInstallation);
    QCOMPARE(log->debugLines().mid(2), (QStringList{ "true", "true", "Zip ret:  0" }));
}

// The window goes at once; the program ends once the staging is gone, the previous
// installation untouched, and says that it was closed.
void TestInstallWindow::closeWhileUnpackingCancels()
{
    makeWindow(largePackageBytes);
    bool closed = false;
    bool goneAtOnce = false;
    const auto onTick = [&] {
        if (!closed && installingPercent(statusLine()->text()) > 0) {
            closed = true;
            QTest::mouseClick(button("btn_topbar_close"), Qt::LeftButton);
            goneAtOnce = !window->isVisible();
        }
    };

    QCOMPARE(runUntilQuit(onTick), 0);

    QVERIFY(closed);
    QVERIFY(goneAtOnce);
    QCOMPARE(window->outcome(), RunOutcome::Closed);
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);
    QVERIFY(!QFileInfo::exists(settings.installFolder + QStringLiteral(".update")));
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva")));
    QVERIFY(QDir(settings.desktopFolder).isEmpty());
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished." }));
}

// A hidden folder of the previous installation stands where the package has a file.
void TestInstallWindow::failureTheUserCanPutRight()
{
    FileTree package = programTree();
    package.insert(QStringLiteral(".cache"), "a file now");
    makeWindow(packageBytes(package));
    QVERIFY(writeTree(settings.installFolder, { { QStringLiteral(".cache/index"), "hidden" } }));
    bool retried = false;
    const auto onTick = [&] {
        if (retried || !button("btn_retry")->isVisible())
            return;
        QCOMPARE(statusLine()->text(), QStringLiteral("安装失败: 已有同名文件夹 .cache"));
        QCOMPARE(bar()->styleSheet(), ProgressDisplay::failedStyle());
        QCOMPARE(installedTree(settings.installFolder).value(QStringLiteral("TolvaServer1.exe")), QByteArray("old server"));
        QVERIFY(QDir(settings.installFolder + QStringLiteral("/.cache")).removeRecursively());
        retried = true;
        QTest::mouseClick(button("btn_retry"), Qt::LeftButton);
        QVERIFY(!button("btn_retry")->isVisible());
    };

    QCOMPARE(runUntilQuit(onTick), 0);

    QVERIFY(retried);
    QCOMPARE(installedTree(settings.installFolder), package);
    // Moved aside twice: by the installation undone, and by the one retried.
    QCOMPARE(log->debugLines().mid(2), (QStringList{ "true", "true", "true", "true", "Zip ret:  0" }));
}

QTEST_MAIN(TestInstallWindow)
#include "tst_installwindow.moc"
