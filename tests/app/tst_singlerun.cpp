#include "app/singlerun.h"

#include "closedport.h"
#include "updaterprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// A running run on a thread of its own, as another process would be: it answers later starts
// from its own event loop.
class RunningRun
{
public:
    RunningRun(const QString &installFolder, const QString &tempFolder, bool shown)
    {
        QSemaphore started;
        m_thread.reset(QThread::create([&, installFolder, tempFolder, shown] {
            SingleRun run(installFolder, tempFolder);
            m_began = run.begin();
            run.setBringForward([this, shown] {
                ++m_asked;
                return shown;
            });
            started.release();
            QEventLoop loop;
            QObject::connect(QThread::currentThread(), &QThread::finished, &loop, &QEventLoop::quit);
            m_loop = &loop;
            loop.exec();
        }));
        m_thread->start();
        started.acquire();
    }
    ~RunningRun() { end(); }

    // The run ends: its lock and channel go.
    void end()
    {
        if (!m_thread || m_thread->isFinished())
            return;
        m_thread->quit();
        QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
        m_thread->wait();
    }
    bool began() const { return m_began; }
    int asked() const { return m_asked; }

private:
    std::unique_ptr<QThread> m_thread;
    QEventLoop *m_loop = nullptr;
    std::atomic<bool> m_began{ false };
    std::atomic<int> m_asked{ 0 };
};

} // namespace

class tst_SingleRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void laterStartIsAnswered_data();
    void laterStartIsAnswered();
    void laterStartTakesOverFromAClosingRun();
    void otherInstallationsRunSideBySide();
    void lockOfARunThatDiedIsTaken();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    QString install;
    QString temp;
};

void tst_SingleRun::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    install = sandbox->filePath(QStringLiteral("Tolva"));
    temp = sandbox->filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temp));
}

void tst_SingleRun::laterStartIsAnswered_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<SingleRun::Answer>("answer");
    QTest::newRow("its window comes forward") << true << SingleRun::Answer::BroughtForward;
    QTest::newRow("it is closing") << false << SingleRun::Answer::Closing;
}

// The same installation, however its folder is written.
void tst_SingleRun::laterStartIsAnswered()
{
    QFETCH(bool, shown);
    QFETCH(SingleRun::Answer, answer);
    RunningRun first(install, temp, shown);
    QVERIFY(first.began());

    SingleRun later(install + QStringLiteral("/./"), temp);
    QVERIFY(!later.begin());
    QCOMPARE(later.askTheRunningRun(), answer);
    QCOMPARE(first.asked(), 1);
}

// A run whose window was closed ends within moments; a start made meanwhile waits for it and
// then runs. A run that does not end in that time keeps the installation.
void tst_SingleRun::laterStartTakesOverFromAClosingRun()
{
    RunningRun first(install, temp, false);
    SingleRun later(install, temp);
    QVERIFY(!later.begin());
    QCOMPARE(later.askTheRunningRun(), SingleRun::Answer::Closing);
    QVERIFY(!later.begin(300));

    QElapsedTimer waited;
    waited.start();
    std::unique_ptr<QThread> ending(QThread::create([&first] {
        QThread::msleep(300);
        first.end();
    }));
    ending->start();
    QVERIFY(later.begin(10000));
    QVERIFY(waited.elapsed() >= 250);
    ending->wait();

    // Now it is the running one.
    RunningRun third(install, temp, true);
    QVERIFY(!third.began());
}

void tst_SingleRun::otherInstallationsRunSideBySide()
{
    RunningRun first(install, temp, true);
    SingleRun other(install + QStringLiteral("2"), temp);
    QVERIFY(other.begin());
    QCOMPARE(other.askTheRunningRun(), SingleRun::Answer::NoAnswer); // asks nobody but itself
    QCOMPARE(first.asked(), 0);
}

// A run killed in the middle (the real program, at its download) leaves its lock and its
// socket; the next start takes both.
void tst_SingleRun::lockOfARunThatDiedIsTaken()
{
    const ClosedPort nobody;
    const QString home = sandbox->filePath(QStringLiteral("home"));
    const QString runtime = sandbox->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(runtime));
    const UpdaterProcess updater(QStringLiteral(TOLVA_UPDATE_PROGRAM),
                                 QUrl(QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(nobody.port())));
    const std::unique_ptr<QProcess> killed = updater.start({ home, temp, runtime, sandbox->path() });
    QTRY_COMPARE_WITH_TIMEOUT(QDir(temp).entryList({ QStringLiteral("TolvaUpdate-*") }, QDir::Files | QDir::System).size(),
                              2, 15000);
    killed->kill();
    QVERIFY(killed->waitForFinished());
    QCOMPARE(QDir(temp).entryList({ QStringLiteral("TolvaUpdate-*") }, QDir::Files | QDir::System).size(), 2);

    RunningRun next(home + QStringLiteral("/Tolva"), temp, true);
    QVERIFY(next.began());
    SingleRun later(home + QStringLiteral("/Tolva"), temp);
    QVERIFY(!later.begin());
    QCOMPARE(later.askTheRunningRun(), SingleRun::Answer::BroughtForward);
}

QTEST_GUILESS_MAIN(tst_SingleRun)
#include "tst_singlerun.moc"
