#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

// What the tests' real servers and proxies share (nginx, Apache, lighttpd, squid): a free port
// on the loopback interface, the program found where Debian installs it, its start and its end.
namespace ServerProcess {

// A port nothing listens at now; 0 when none can be had. Another process may take it before
// the server binds it: a server that cannot bind is started again at another.
quint16 freeLoopbackPort();

// The first of names in the PATH or in /usr/sbin; empty when none is installed.
QString findProgram(const QStringList &names);

// Asks the process to end, and ends it when it does not within a few seconds.
void stop(QProcess &process);

// Starts program (its output merged) and waits until serving() says that what answers at its
// port is this server, for timeoutMs at most; a server that cannot bind its port ends at once.
// A server that is not serving in time is stopped.
enum class Launch { Serving, NotStarted, NotServing };
Launch launch(QProcess &process, const QString &program, const QStringList &arguments,
              const std::function<bool()> &serving, int timeoutMs = 10000);

// A server started at a port of its own, up to five times: another process may take the
// probed port before the server binds it. prepare() draws the port and writes the
// configuration (false: it cannot, and error is unprepared); launchOnce() starts the server
// (see launch). When it does not serve, error holds its output and the end of logPath (none:
// empty).
bool startAtFreePort(QProcess &process, const std::function<bool()> &prepare,
                     const std::function<Launch()> &launchOnce, const QString &unprepared,
                     const QString &logPath, QString *error);

} // namespace ServerProcess
