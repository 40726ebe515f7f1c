/*
 * Runs a real Apache on a free loopback port for tests, serving a given folder and logging the
 * headers that matter for partial downloads. start() writes a configuration into the object's own
 * folder, launches Apache in the foreground and takes it as ready once it returns a random token
 * from an identity file. The port and token chosen there are shared by the configuration, the
 * readiness check and url(). accessLog() returns the logged requests, without those for the token.
 */
#include "apacheserver.h"

#include "serveridentity.h"
#include "serverprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTextStream>

namespace {

// The module path of Debian and its relatives; the LoadModule lines depend on it, so a system that
// keeps its modules elsewhere needs another path here.
const QString ModuleFolder = QStringLiteral("/usr/lib/apache2/modules");

} // namespace

ApacheServer::ApacheServer() = default;

// Stopping here, before the members are destroyed, ends Apache while its folder still exists.
ApacheServer::~ApacheServer()
{
    stop();
}

QString ApacheServer::program()
{
    return ServerProcess::findProgram({ QStringLiteral("apache2"), QStringLiteral("httpd") });
}

bool ApacheServer::start(const QString &root)
{
    const QString apache = program();
    if (apache.isEmpty()) {
        error = QStringLiteral("apache2 is not installed");
        return false;
    }
    // The workers read the log folder's identity file and the served files as www-data.
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                 | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Each call picks a new port and token and rewrites the configuration, so the step can be
    // repeated for another attempt. Both lambdas hold references to values of this call and must
    // not outlive it.
    const auto prepare = [this, &root] {
        listenPort = ServerProcess::freeLoopbackPort();
        identity = ServerIdentity::newToken();
        return folder.isValid() && listenPort != 0 && writeConfiguration(root);
    };
    // Foreground mode keeps Apache from detaching, so process stays the server that stop() has to
    // end. Another program could take the port before Apache listens on it; only an answer with
    // this attempt's token counts as ready.
    const auto launchOnce = [this, &apache] {
        return ServerProcess::launch(
                process, apache,
                { QStringLiteral("-d"), folder.path(), QStringLiteral("-f"), folder.filePath(QStringLiteral("httpd.conf")),
                  QStringLiteral("-DFOREGROUND") },
                [this] { return ServerIdentity::answers(listenPort, "/identity/" + identity, identity); });
    };
    return ServerProcess::startAtFreePort(process, prepare, launchOnce, QStringLiteral("cannot prepare apache's folder"),
                                          folder.filePath(QStringLiteral("error.log")), &error);
}

// Its children go with the parent's graceful stop.
void ApacheServer::stop()
{
    ServerProcess::stop(process);
}

QString ApacheServer::url(const QString &path) const
{
    // The path needs its leading slash, as it follows the port directly. It is inserted last, so
    // an escape such as %20 in it is not taken for a placeholder.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listenPort).arg(path);
}

QStringList ApacheServer::accessLog() const
{
    QFile log(folder.filePath(QStringLiteral("access.log")));
    // A log that cannot be opened looks the same as one without requests. Apache writes a line
    // after finishing the response, so a request just answered may not be listed yet.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool ApacheServer::writeConfiguration(const QString &root)
{
    const QString dir = folder.path();
    const QString identityFolder = dir + QStringLiteral("/identity");
    QDir().mkpath(identityFolder);
    QFile identityFile(identityFolder + QLatin1Char('/') + QString::fromLatin1(identity));
    if (!identityFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || identityFile.write(identity) != identity.size())
        return false;
    identityFile.close();
    // Set explicitly because the umask may deny reading to others, and without it the token could
    // not be served.
    identityFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile::setPermissions(identityFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Lines left from an earlier start would otherwise be returned by accessLog() as new requests.
    QFile::remove(dir + QStringLiteral("/access.log"));

    QFile file(dir + QStringLiteral("/httpd.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&file);
    // A log line holds the final status, body bytes, Range, If-Range and ETag, with "-" for a
    // missing header: the first 100 bytes of a file give 206 100 "bytes=0-99" "-" and the tag.
    // Requests under /identity/ are marked and left out, so readiness checks do not disturb what a
    // test counts.
    out << "ServerRoot " << dir << "\n"
        << "Listen 127.0.0.1:" << listenPort << "\n"
        << "ServerName 127.0.0.1\n"
        << "PidFile " << dir << "/httpd.pid\n"
        << "ErrorLog " << dir << "/error.log\n"
        << "Mutex file:" << dir << " default\n"
        << "LoadModule mpm_event_module " << ModuleFolder << "/mod_mpm_event.so\n"
        << "LoadModule authz_core_module " << ModuleFolder << "/mod_authz_core.so\n"
        << "LoadModule alias_module " << ModuleFolder << "/mod_alias.so\n"
        << "LoadModule setenvif_module " << ModuleFolder << "/mod_setenvif.so\n"
        << "User www-data\n"
        << "Group www-data\n"
        << "DocumentRoot " << root << "\n"
        << "<Directory " << root << ">\n    Require all granted\n</Directory>\n"
        << "Alias /identity " << identityFolder << "\n"
        << "<Directory " << identityFolder << ">\n    Require all granted\n</Directory>\n"
        << "SetEnvIf Request_URI ^/identity/ IDENTITY\n"
        << "LogFormat \"%>s %B \\\"%{Range}i\\\" \\\"%{If-Range}i\\\" \\\"%{ETag}o\\\"\" tolva\n"
        << "CustomLog " << dir << "/access.log tolva env=!IDENTITY\n";
    // Text still in the stream's buffer has to be written before status() can report a failed
    // write.
    out.flush();
    return out.status() == QTextStream::Ok;
}
