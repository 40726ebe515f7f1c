#include "lighttpdserver.h"

#include "serveridentity.h"
#include "serverprocess.h"

#include <QFile>
#include <QTextStream>

LighttpdServer::LighttpdServer() = default;

LighttpdServer::~LighttpdServer()
{
    stop();
}

QString LighttpdServer::program()
{
    return ServerProcess::findProgram({ QStringLiteral("lighttpd") });
}

bool LighttpdServer::start(const QString &root)
{
    const QString lighttpd = program();
    if (lighttpd.isEmpty()) {
        error = QStringLiteral("lighttpd is not installed");
        return false;
    }
    const auto prepare = [this, &root] {
        listenPort = ServerProcess::freeLoopbackPort();
        identity = ServerIdentity::newToken();
        return folder.isValid() && listenPort != 0 && writeConfiguration(root);
    };
    const auto launchOnce = [this, &lighttpd] {
        return ServerProcess::launch(
                process, lighttpd, { QStringLiteral("-D"), QStringLiteral("-f"), folder.filePath(QStringLiteral("lighttpd.conf")) },
                [this] { return ServerIdentity::answers(listenPort, '/' + identity, identity); });
    };
    return ServerProcess::startAtFreePort(process, prepare, launchOnce, QStringLiteral("cannot prepare lighttpd's folder"),
                                          folder.filePath(QStringLiteral("error.log")), &error);
}

void LighttpdServer::stop()
{
    ServerProcess::stop(process);
}

QString LighttpdServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listenPort).arg(path);
}

QStringList LighttpdServer::accessLog() const
{
    QFile log(folder.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool LighttpdServer::writeConfiguration(const QString &root)
{
    QFile::remove(folder.filePath(QStringLiteral("access.log")));
    QFile token(folder.filePath(QStringLiteral("identity")));
    if (!token.open(QIODevice::WriteOnly | QIODevice::Truncate) || token.write(identity) != identity.size())
        return false;
    token.close();

    QFile file(folder.filePath(QStringLiteral("lighttpd.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QString dir = folder.path();
    QTextStream out(&file);
    out << "server.modules = ( \"mod_alias\", \"mod_accesslog\" )\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << listenPort << "\n"
        << "server.document-root = \"" << root << "\"\n"
        << "server.pid-file = \"" << dir << "/lighttpd.pid\"\n"
        << "server.errorlog = \"" << dir << "/error.log\"\n"
        << "server.upload-dirs = ( \"" << dir << "\" )\n"
        << "accesslog.filename = \"" << dir << "/access.log\"\n"
        << "accesslog.format = \"%s %b \\\"%{Range}i\\\"\"\n"
        << "mimetype.assign = ( \".zip\" => \"application/zip\", \"\" => \"application/octet-stream\" )\n"
        << "alias.url = ( \"/" << identity << "\" => \"" << dir << "/identity\" )\n";
    return out.status() == QTextStream::Ok;
}
