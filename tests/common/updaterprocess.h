#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

// A test build of the updater run as a user starts it, on a machine of its own made of
// folders: its home (with the installation and the desktop below it), its temporary folder and
// its runtime folder. Used by the tests of the real program. A test build takes its package URL
// from the environment, so that each test run serves the package at a port of its own.
class UpdaterProcess
{
public:
    struct Machine
    {
        QString home;
        QString temp;
        QString runtime;
        QString workingFolder;
    };

    struct Run
    {
        bool finished = false;
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;
        int exitCode = -1;
        QByteArray output; // standard output and error, interleaved as written
        bool closed = false; // still running after the line, and asked to end (AtTheLine::Close)
    };

    // What becomes of a program still running a second after the line it was waited for.
    enum class AtTheLine {
        Kill,  // killed there (a window left open)
        Close, // asked to end as a player closes the window (SIGTERM), then waited for
    };

    UpdaterProcess(QString program, QUrl packageUrl)
        : programPath(std::move(program)), packageUrl(std::move(packageUrl)) { }

    // Runs the program until it ends, for at most timeoutMs, while this thread keeps its event
    // loop turning for servers that live in the test. With stopAfterLine, a program still
    // running a second after it wrote a line starting with it is killed or closed there. The
    // environment is the test's, minus what would lead the program out of the machine
    // (proxies, the user's folders, preloaded libraries), plus the package URL and
    // extraEnvironment.
    Run run(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {},
            const QByteArray &stopAfterLine = QByteArray(), int timeoutMs = 60000,
            AtTheLine atTheLine = AtTheLine::Kill) const;

    // The same, started and left running: finish() waits for it.
    std::unique_ptr<QProcess> start(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {}) const;
    static Run finish(QProcess &updater, const QByteArray &stopAfterLine = QByteArray(), int timeoutMs = 60000,
                      AtTheLine atTheLine = AtTheLine::Kill, const QByteArray &outputSoFar = QByteArray());

private:
    QString programPath;
    QUrl packageUrl;
};
