#include "updaterprocess.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QTest>

UpdaterProcess::Run UpdaterProcess::run(const Machine &machine, const QMap<QString, QString> &extraEnvironment,
                                        const QByteArray &stopAfterLine, int timeoutMs, AtTheLine atTheLine) const
{
    const std::unique_ptr<QProcess> updater = start(machine, extraEnvironment);
    if (updater->state() == QProcess::NotRunning) {
        Run run;
        run.output = updater->errorString().toUtf8();
        return run;
    }
    return finish(*updater, stopAfterLine, timeoutMs, atTheLine);
}

std::unique_ptr<QProcess> UpdaterProcess::start(const Machine &machine,
                                                const QMap<QString, QString> &extraEnvironment) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DESKTOP_DIR", "QT_MESSAGE_PATTERN",
                              "QT_LOGGING_RULES", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                              "LD_PRELOAD" })
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), machine.home);
    environment.insert(QStringLiteral("TMPDIR"), machine.temp);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), machine.runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    environment.insert(QStringLiteral(TOLVA_TEST_PACKAGE_URL_VARIABLE), packageUrl.toString());
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());

    auto updater = std::make_unique<QProcess>();
    updater->setProcessEnvironment(environment);
    updater->setWorkingDirectory(machine.workingFolder);
    updater->setProcessChannelMode(QProcess::MergedChannels);
    updater->start(programPath, QStringList());
    updater->waitForStarted();
    return updater;
}

UpdaterProcess::Run UpdaterProcess::finish(QProcess &updater, const QByteArray &stopAfterLine, int timeoutMs,
                                           AtTheLine atTheLine, const QByteArray &outputSoFar)
{
    Run run;
    run.output = outputSoFar;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && updater.state() != QProcess::NotRunning) {
        QTest::qWait(20);
        run.output += updater.readAll();
        if (!run.closed && !stopAfterLine.isEmpty()
            && (run.output.startsWith(stopAfterLine) || run.output.contains('\n' + stopAfterLine))) {
            // Long enough for anything that would follow on its own to begin.
            QTest::qWait(1000);
            if (atTheLine == AtTheLine::Kill || updater.state() == QProcess::NotRunning)
                break;
            updater.terminate();
            run.closed = true;
        }
    }
    run.finished = updater.state() == QProcess::NotRunning;
    if (!run.finished) {
        updater.kill();
        updater.waitForFinished();
    }
    run.exitStatus = updater.exitStatus();
    run.exitCode = updater.exitCode();
    run.output += updater.readAll();
    return run;
}
