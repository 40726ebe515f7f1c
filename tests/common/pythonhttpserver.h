#pragma once

#include <QProcess>
#include <QString>

// python3's http.server for a folder on 127.0.0.1, at a port the system gives it: a server the
// test does not control, as a player's machine meets it. Stopped when destroyed.
class PythonHttpServer
{
public:
    ~PythonHttpServer();

    // False, with errorString(), when python3 does not start, does not listen within 15 seconds
    // or is not what answers at the port it reports.
    bool start(const QString &folder);
    void stop();

    quint16 port() const { return listenPort; }
    QString errorString() const { return error; }

private:
    bool waitForPort();
    bool answersAsItself(const QString &folder);

    QProcess process;
    quint16 listenPort = 0;
    QString error;
};
