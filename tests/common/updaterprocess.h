#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>

// The built updater run as a user starts it, on a machine of its own made of folders: its
// home (with the installation and the desktop below it), its temporary folder and its
// runtime folder. Used by the tests of the real program.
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

    explicit UpdaterProcess(QString program) : programPath(std::move(program)) { }

    // Runs the program until it ends, for at most timeoutMs, while this thread keeps its event
    // loop turning for servers that live in the test. With stopAfterLine, a program still
    // running a second after it wrote a line starting with it is ended there (a window left
    // open). The environment is the test's, minus what would lead the program out of the
    // machine (proxies, the user's folders, preloaded libraries), plus extraEnvironment.
    Run run(const Machine &machine, const QMap<QString, QString> &extraEnvironment = {},
            const QByteArray &stopAfterLine = QByteArray(), int timeoutMs = 60000) const;

private:
    QString programPath;
};

// Whether a server takes connections on 127.0.0.1 at port.
bool somethingListensOn(quint16 port);

// python3's http.server for a folder on 127.0.0.1: a server the test does not control, as a
// player's machine meets it. Stopped when destroyed.
class PythonHttpServer
{
public:
    ~PythonHttpServer();
    // False when it does not run or does not listen within 15 seconds.
    bool start(const QString &folder, quint16 port);
    void stop();

private:
    QProcess process;
};
