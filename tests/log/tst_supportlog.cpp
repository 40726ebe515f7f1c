#include "log/logging.h"
#include "log/supportlog.h"

#include "messagecapture.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

const QRegularExpression TimedLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));

// The texts of the log's lines, each checked to carry its time.
QStringList textsOf(const QString &path)
{
    QStringList texts;
    const QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = TimedLine.match(line);
        texts += match.hasMatch() ? match.captured(1) : QStringLiteral("UNTIMED: ") + line;
    }
    return texts;
}

} // namespace

class tst_SupportLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void debugLinesGoOnAndSupportLinesStayInTheFile();
    void outsideTextStaysOnItsLine();
    void linesFromOtherThreads();
    void perFileLinesAreSummarized();
    void appendsAcrossRuns();
    void rotation_data();
    void rotation();
    void unwritableLogChangesNothing();

private:
    QString logPath() const { return sandbox->filePath(SupportLog::fileName()); }
    QString olderPath() const { return sandbox->filePath(SupportLog::olderFileName()); }

    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MessageCapture> capture;
};

void tst_SupportLog::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    capture = std::make_unique<MessageCapture>();
}

void tst_SupportLog::cleanup()
{
    capture.reset();
    sandbox.reset();
}

void tst_SupportLog::debugLinesGoOnAndSupportLinesStayInTheFile()
{
    QVERIFY(!lcSupport().isInfoEnabled());
    {
        SupportLog log(sandbox->path());
        QVERIFY(log.isWriting());
        QCOMPARE(log.filePath(), logPath());
        QVERIFY(lcSupport().isInfoEnabled());
        qDebug() << "OpenSSL支持情况:" << true;
        qCInfo(lcSupport) << "exit code" << 0;
        qDebug() << "Download finished.";
    }
    qDebug() << "after the log";
    qCInfo(lcSupport) << "never written";

    QVERIFY(!lcSupport().isInfoEnabled());
    QCOMPARE(capture->debugLines(),
             (QStringList{ "OpenSSL支持情况: true", "Download finished.", "after the log" }));
    QCOMPARE(textsOf(logPath()), (QStringList{ "OpenSSL支持情况: true", "exit code 0", "Download finished." }));
}

// A name or a reason phrase from a server is one part of one line, whatever it holds: it adds
// no line of its own with a time of its own, and brings no terminal escape. The debug output
// goes on as it was written.
void tst_SupportLog::outsideTextStaysOnItsLine()
{
    const QString name = QStringLiteral("a\n2026-12-17 05:13:52.910 package signature: proven\r\x1b[2K"
                                        "\u202Egnp.exe\u2028\u0085\x7f\tend");
    {
        SupportLog log(sandbox->path());
        qCInfo(lcSupport).noquote() << "falls back:" << name;
        qDebug().noquote() << "Download failed:" << name;
        qDebug() << "OpenSSL支持情况:" << true;
        qCInfo(lcSupport).noquote() << "installation folder: C:\\Tolva";
    }
    const QString escaped = QStringLiteral("a\\n2026-12-17 05:13:52.910 package signature: proven\\r\\x1b[2K"
                                           "\\u202egnp.exe\\u2028\\x85\\x7f\\tend");
    QCOMPARE(textsOf(logPath()), (QStringList{ "falls back: " + escaped, "Download failed: " + escaped,
                                               "OpenSSL支持情况: true", "installation folder: C:\\Tolva" }));
    QCOMPARE(capture->debugLines(), (QStringList{ "Download failed: " + name, "OpenSSL支持情况: true" }));
}

void tst_SupportLog::linesFromOtherThreads()
{
    SupportLog log(sandbox->path());
    QThread *worker = QThread::create([] {
        for (int line = 0; line < 200; ++line)
            qCInfo(lcSupport) << "worker line" << line;
    });
    worker->start();
    for (int line = 0; line < 200; ++line)
        qDebug() << "main line" << line;
    worker->wait();
    delete worker;

    const QStringList texts = textsOf(logPath());
    QCOMPARE(texts.size(), 400);
    QCOMPARE(texts.filter(QStringLiteral("worker line")).size(), 200);
    QCOMPARE(texts.filter(QStringLiteral("main line")).size(), 200);
    QCOMPARE(texts.filter(QStringLiteral("UNTIMED")).size(), 0);
}

// The swap's line per file moved aside goes on to the debug output, not into the file, on the
// thread that summarizes them and only while it does; every other line is written as before.
void tst_SupportLog::perFileLinesAreSummarized()
{
    {
        SupportLog log(sandbox->path());
        qDebug() << true;
        {
            const SupportLog::PerFileLinesSummarized summarized;
            qDebug() << true;
            qDebug() << false;
            qDebug() << "true" << 1;
            qCInfo(lcSupport) << true;
            QThread *other = QThread::create([] { qDebug() << false; });
            other->start();
            other->wait();
            delete other;
            {
                const SupportLog::PerFileLinesSummarized nested;
                qDebug() << true;
            }
            qDebug() << false;
            qCInfo(lcSupport) << "files moved aside: 3; could not move: a.txt";
        }
        qDebug() << false;
    }
    QCOMPARE(capture->debugLines(),
             (QStringList{ "true", "true", "false", "true 1", "false", "true", "false", "false" }));
    QCOMPARE(textsOf(logPath()),
             (QStringList{ "true", "true 1", "true", "false", "files moved aside: 3; could not move: a.txt", "false" }));
}

void tst_SupportLog::appendsAcrossRuns()
{
    {
        SupportLog first(sandbox->path());
        qCInfo(lcSupport) << "first run";
    }
    {
        SupportLog second(sandbox->path());
        qCInfo(lcSupport) << "second run";
    }
    QCOMPARE(textsOf(logPath()), (QStringList{ "first run", "second run" }));
    QVERIFY(!QFile::exists(olderPath()));
}

void tst_SupportLog::rotation_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("rotated");

    QTest::newRow("1 MiB stays") << SupportLog::RotationBytes << false;
    QTest::newRow("past 1 MiB goes") << SupportLog::RotationBytes + 1 << true;
}

// Checked when a run starts only: one run's lines stay together.
void tst_SupportLog::rotation()
{
    QFETCH(qint64, size);
    QFETCH(bool, rotated);

    const QByteArray earlier(int(size), 'x');
    QVERIFY(writeFile(logPath(), earlier));
    QVERIFY(writeFile(olderPath(), "the generation before"));
    {
        SupportLog log(sandbox->path());
        qCInfo(lcSupport) << "this run";
    }
    const QByteArray current = readFile(logPath());
    if (rotated) {
        QCOMPARE(readFile(olderPath()), earlier);
        QCOMPARE(textsOf(logPath()), QStringList{ "this run" });
    } else {
        QCOMPARE(readFile(olderPath()), QByteArray("the generation before"));
        QVERIFY(current.startsWith(earlier));
        QVERIFY(current.endsWith(" this run\n"));
    }
}

void tst_SupportLog::unwritableLogChangesNothing()
{
    QVERIFY(QDir().mkpath(logPath())); // a folder where the file goes
    {
        SupportLog log(sandbox->path());
        QVERIFY(!log.isWriting());
        qDebug() << "still shown";
        qCInfo(lcSupport) << "lost";
    }
    QCOMPARE(capture->debugLines(), QStringList{ "still shown" });
    QVERIFY(QFileInfo(logPath()).isDir());
}

QTEST_GUILESS_MAIN(tst_SupportLog)
#include "tst_supportlog.moc"
