#include "nginxserver.h"

#include "serveridentity.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTextStream>

namespace {

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::program()
{
    const QString inPath = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (!inPath.isEmpty())
        return inPath;
    return QStandardPaths::findExecutable(QStringLiteral("nginx"), { QStringLiteral("/usr/sbin") });
}

bool NginxServer::start(const QString &root)
{
    const QString nginx = program();
    if (nginx.isEmpty()) {
        error = QStringLiteral("nginx is not installed");
        return false;
    }
    // The probe's port may be taken between the probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        listenPort = freeLoopbackPort();
        identity = ServerIdentity::newToken();
        if (!folder.isValid() || listenPort == 0 || !writeConfiguration(root)) {
            error = QStringLiteral("cannot prepare nginx's folder");
            return false;
        }
        process.setProgram(nginx);
        process.setArguments({ QStringLiteral("-p"), folder.path(), QStringLiteral("-c"),
                               folder.filePath(QStringLiteral("nginx.conf")) });
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        if (!process.waitForStarted(5000)) {
            error = process.errorString();
            return false;
        }
        if (waitUntilServing())
            return true;
        stop();
        error = QString::fromLocal8Bit(process.readAll());
    }
    return false;
}

// Until this nginx answers with its identity; one that cannot bind its port ends at once, and
// another server that holds the port does not know the identity.
bool NginxServer::waitUntilServing()
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (ServerIdentity::answers(listenPort, '/' + identity, identity))
            return true;
        QTest::qWait(20);
    }
    return false;
}

void NginxServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString NginxServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listenPort).arg(path);
}

QStringList NginxServer::accessLog() const
{
    QFile log(folder.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool NginxServer::writeConfiguration(const QString &root)
{
    QFile::remove(folder.filePath(QStringLiteral("access.log")));
    QFile file(folder.filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QString dir = folder.path();
    QTextStream out(&file);
    out << "daemon off;\n"
        << "master_process off;\n"
        << "worker_processes 1;\n"
        << "user root;\n"
        << "pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "    log_format tolva '$status $body_bytes_sent \"$http_range\" $uri';\n"
        << "    access_log " << dir << "/access.log tolva;\n"
        << "    client_body_temp_path " << dir << "/client_body;\n"
        << "    proxy_temp_path " << dir << "/proxy;\n"
        << "    fastcgi_temp_path " << dir << "/fastcgi;\n"
        << "    uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "    scgi_temp_path " << dir << "/scgi;\n"
        << "    default_type application/octet-stream;\n"
        << "    sendfile on;\n"
        << "    server {\n"
        << "        listen 127.0.0.1:" << listenPort << ";\n"
        << "        root " << root << ";\n"
        << "        location = /" << identity << " {\n"
        << "            access_log off;\n"
        << "            default_type text/plain;\n"
        << "            return 200 \"" << identity << "\";\n"
        << "        }\n"
        << "        " << extraDirectives << "\n"
        << "    }\n"
        << "}\n";
    return out.status() == QTextStream::Ok;
}
