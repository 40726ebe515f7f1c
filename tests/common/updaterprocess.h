#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QUrl>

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
    };

    UpdaterProcess(QString program, QUrl packageUrl)
        : programPath(std::move(program)), packageUrl(std::move(packageUrl)) { }

    // Runs the program until it ends, for at most timeoutMs, while this thread keeps its event
    // loop turning for servers that live in the test. With stopAfterLine, a program still
    // running a second after it wrote a line starting with it is ended there (a window left
    // open). The environment is the test's, minus what would lead the program out of the
    // machine (proxies, the user's folders, preloaded libraries), plus the package URL and
    // extraEnvironment.
    Run run(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {},
            const QByteArray &stopAfterLine = QByteArray(), int timeoutMs = 60000) const;

private:
    QString programPath;
    QUrl packageUrl;
};
