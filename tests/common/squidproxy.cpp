#include "squidproxy.h"

#include "serveridentity.h"
#include "serverprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextStream>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Squid run as root works as this user; the folder must be its to write.
constexpr char SquidUser[] = "proxy";

bool giveFolderToSquid(const QString &path)
{
#ifdef Q_OS_UNIX
    if (::geteuid() != 0)
        return true;
    const struct passwd *user = ::getpwnam(SquidUser);
    if (!user)
        return false;
    const QByteArray native = QFile::encodeName(path);
    return ::chown(native.constData(), user->pw_uid, user->pw_gid) == 0 && ::chmod(native.constData(), 0755) == 0;
#else
    Q_UNUSED(path)
    return false;
#endif
}

} // namespace

SquidProxy::SquidProxy() = default;

SquidProxy::~SquidProxy()
{
    stop();
}

QString SquidProxy::program()
{
    return ServerProcess::findProgram({ QStringLiteral("squid") });
}

bool SquidProxy::start()
{
    const QString squid = program();
    if (squid.isEmpty()) {
        error = QStringLiteral("squid is not installed");
        return false;
    }
    if (!folder.isValid() || !giveFolderToSquid(folder.path())) {
        error = QStringLiteral("cannot prepare squid's folder");
        return false;
    }
    const auto prepare = [this] {
        listenPort = ServerProcess::freeLoopbackPort();
        identity = "squid-" + ServerIdentity::newToken().toLower();
        return listenPort != 0 && writeConfiguration();
    };
    const auto launchOnce = [this, &squid] {
        return ServerProcess::launch(
                process, squid, { QStringLiteral("-N"), QStringLiteral("-f"), folder.filePath(QStringLiteral("squid.conf")) },
                [this] { return answersWithItsName(); }, 15000);
    };
    return ServerProcess::startAtFreePort(process, prepare, launchOnce, QStringLiteral("cannot write squid's configuration"),
                                          folder.filePath(QStringLiteral("cache.log")), &error);
}

// Whether what answers at the port is this squid: its name in the Via of an error page (a
// request to a port where nothing listens); another proxy at the port does not know the name.
bool SquidProxy::answersWithItsName() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, listenPort);
    if (!socket.waitForConnected(500))
        return false;
    socket.write("GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer.contains(identity);
}

void SquidProxy::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

QByteArray SquidProxy::proxyUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(listenPort);
}

QStringList SquidProxy::accessLog() const
{
    QFile log(folder.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.contains(QLatin1String(" http://127.0.0.1:1/ "))) // the check of the start
            lines += line;
    }
    return lines;
}

bool SquidProxy::writeConfiguration()
{
    const QString dir = folder.path();
    QFile hostsFile(folder.filePath(QStringLiteral("hosts")));
    if (!hostsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString &host : qAsConst(hosts))
        hostsFile.write("127.0.0.1 " + host.toLatin1() + '\n');
    hostsFile.close();

    QFile file(folder.filePath(QStringLiteral("squid.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 kib = qMax<qint64>(1, maximumObjectSize / 1024);
    QTextStream out(&file);
    out << "http_port 127.0.0.1:" << listenPort << "\n"
        << "visible_hostname " << identity << "\n"
        << "pid_filename " << dir << "/squid.pid\n"
        << "cache_log " << dir << "/cache.log\n"
        << "logformat tolva %Ss/%03>Hs %rm %ru \"%{Range}>h\" \"%{Cache-Control}>h\" \"%{Pragma}>h\"\n"
        << "access_log stdio:" << dir << "/access.log tolva\n"
        << "cache_store_log none\n"
        << "coredump_dir " << dir << "\n"
        << "cache_effective_user " << SquidUser << "\n"
        << "hosts_file " << dir << "/hosts\n"
        << "dns_nameservers 127.0.0.1\n"
        << "pinger_enable off\n"
        << "http_access allow all\n"
        // A memory cache only; Debian's rules of freshness.
        << "cache_mem 256 MB\n"
        << "maximum_object_size_in_memory " << kib << " KB\n"
        << "maximum_object_size " << kib << " KB\n"
        << "refresh_pattern ^ftp: 1440 20% 10080\n"
        << "refresh_pattern -i (/cgi-bin/|\\?) 0 0% 0\n"
        << "refresh_pattern . 0 20% 4320\n"
        << "shutdown_lifetime 0 seconds\n";
    out.flush();
    file.close();
    return out.status() == QTextStream::Ok && giveFolderToSquid(dir);
}
