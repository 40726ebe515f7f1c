#include "serverprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

namespace ServerProcess {

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

QString findProgram(const QStringList &names)
{
    for (const QString &name : names) {
        const QString inPath = QStandardPaths::findExecutable(name);
        if (!inPath.isEmpty())
            return inPath;
        const QString inSbin = QStandardPaths::findExecutable(name, { QStringLiteral("/usr/sbin") });
        if (!inSbin.isEmpty())
            return inSbin;
    }
    return QString();
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

Launch launch(QProcess &process, const QString &program, const QStringList &arguments,
              const std::function<bool()> &serving, int timeoutMs)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(5000))
        return Launch::NotStarted;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (serving())
            return Launch::Serving;
        QTest::qWait(20);
    }
    stop(process);
    return Launch::NotServing;
}

bool startAtFreePort(QProcess &process, const std::function<bool()> &prepare,
                     const std::function<Launch()> &launchOnce, const QString &unprepared,
                     const QString &logPath, QString *error)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!prepare()) {
            *error = unprepared;
            return false;
        }
        const Launch launched = launchOnce();
        if (launched == Launch::Serving)
            return true;
        if (launched == Launch::NotStarted) {
            *error = process.errorString();
            return false;
        }
        *error = QString::fromLocal8Bit(process.readAll());
        QFile log(logPath);
        if (!logPath.isEmpty() && log.open(QIODevice::ReadOnly))
            *error += QString::fromLocal8Bit(log.readAll().right(2000));
    }
    return false;
}

} // namespace ServerProcess
