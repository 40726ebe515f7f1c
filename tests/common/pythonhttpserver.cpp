#include "pythonhttpserver.h"

#include "serveridentity.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

PythonHttpServer::~PythonHttpServer()
{
    stop();
}

bool PythonHttpServer::start(const QString &folder)
{
    stop();
    listenPort = 0;
    // Port 0: the system binds a port no one else holds, and the server names it. Unbuffered,
    // so that the line naming it arrives while the server runs.
    process.setProgram(QStringLiteral("python3"));
    process.setArguments({ QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                           QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
                           folder, QStringLiteral("0") });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted()) {
        error = QStringLiteral("python3 does not start: ") + process.errorString();
        return false;
    }
    if (waitForPort() && answersAsItself(folder))
        return true;
    stop();
    return false;
}

bool PythonHttpServer::waitForPort()
{
    static const QRegularExpression serving(QStringLiteral("^Serving HTTP on \\S+ port (\\d+)"),
                                            QRegularExpression::MultilineOption);
    QByteArray output;
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
        const QRegularExpressionMatch match = serving.match(QString::fromLocal8Bit(output));
        if (match.hasMatch()) {
            listenPort = quint16(match.captured(1).toUInt());
            return listenPort != 0;
        }
    }
    error = QStringLiteral("python3's HTTP server named no port: ") + QString::fromLocal8Bit(output);
    return false;
}

// A file of a name and content drawn now, served for a moment.
bool PythonHttpServer::answersAsItself(const QString &folder)
{
    const QByteArray token = ServerIdentity::newToken();
    const QString name = QStringLiteral(".identity-") + QString::fromLatin1(token);
    if (!writeFile(folder + QLatin1Char('/') + name, token)) {
        error = QStringLiteral("cannot write into ") + folder;
        return false;
    }
    const bool itself = ServerIdentity::answers(listenPort, '/' + name.toLatin1(), token);
    QFile::remove(folder + QLatin1Char('/') + name);
    if (!itself)
        error = QStringLiteral("another server answers at port %1").arg(listenPort);
    return itself;
}

void PythonHttpServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
