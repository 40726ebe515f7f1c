#include "nginxserver.h"

#include "serveridentity.h"
#include "serverprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTextStream>

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::program()
{
    return ServerProcess::findProgram({ QStringLiteral("nginx") });
}

bool NginxServer::start(const QString &root)
{
    const QString nginx = program();
    if (nginx.isEmpty()) {
        error = QStringLiteral("nginx is not installed");
        return false;
    }
    const auto prepare = [this, &root] {
        listenPort = ServerProcess::freeLoopbackPort();
        tlsPort = certificate.isEmpty() ? 0 : ServerProcess::freeLoopbackPort();
        identity = ServerIdentity::newToken();
        return folder.isValid() && listenPort != 0
                && (certificate.isEmpty() || (tlsPort != 0 && tlsPort != listenPort)) && writeConfiguration(root);
    };
    // Until this nginx answers with its identity: another server that holds the port does not
    // know it.
    const auto launchOnce = [this, &nginx] {
        return ServerProcess::launch(
                process, nginx,
                { QStringLiteral("-p"), folder.path(), QStringLiteral("-c"), folder.filePath(QStringLiteral("nginx.conf")) },
                [this] { return ServerIdentity::answers(listenPort, '/' + identity, identity); });
    };
    return ServerProcess::startAtFreePort(process, prepare, launchOnce, QStringLiteral("cannot prepare nginx's folder"),
                                          QString(), &error);
}

void NginxServer::stop()
{
    ServerProcess::stop(process);
}

QString NginxServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listenPort).arg(path);
}

QString NginxServer::httpsUrl(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(tlsPort).arg(path);
}

QStringList NginxServer::accessLog() const
{
    return logLines(QStringLiteral("access.log"));
}

QStringList NginxServer::protocolLog() const
{
    return logLines(QStringLiteral("protocols.log"));
}

QStringList NginxServer::logLines(const QString &name) const
{
    QFile log(folder.filePath(name));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool NginxServer::writeConfiguration(const QString &root)
{
    QFile::remove(folder.filePath(QStringLiteral("access.log")));
    QFile::remove(folder.filePath(QStringLiteral("protocols.log")));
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
        << "    log_format protocols '$server_protocol \"$http_range\" $uri';\n"
        << "    access_log " << dir << "/access.log tolva;\n"
        << "    access_log " << dir << "/protocols.log protocols;\n"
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
        << "    }\n";
    if (!certificate.isEmpty()) {
        out << "    server {\n"
            << "        listen 127.0.0.1:" << tlsPort << (offersHttp2 ? " ssl http2;\n" : " ssl;\n")
            << "        ssl_certificate " << certificate << ";\n"
            << "        ssl_certificate_key " << key << ";\n"
            << "        root " << root << ";\n"
            << "        " << extraDirectives << "\n"
            << "    }\n";
    }
    out << "}\n";
    return out.status() == QTextStream::Ok;
}
