#include "singlerun.h"

#include "install/privatefolder.h"
#include "log/logging.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

const QByteArray BringForward = QByteArrayLiteral("bring-forward\n");
const QByteArray BroughtForward = QByteArrayLiteral("brought-forward\n");
const QByteArray Closing = QByteArrayLiteral("closing\n");

// A run that has just taken the lock listens a moment later; one that answers takes no longer
// than its event loop takes to turn.
constexpr int ConnectTimeoutMs = 2000;
constexpr int AnswerTimeoutMs = 3000;

// Where a socket's path must fit on Unix (sockaddr_un.sun_path, 104 bytes on some systems).
constexpr int MaximumSocketPathLength = 103;

// The same for every start on this installation, however its folder is written.
QString keyOf(const QString &installFolder)
{
    QString folder = QDir::cleanPath(QDir::fromNativeSeparators(installFolder));
#ifdef Q_OS_WIN
    folder = folder.toCaseFolded();
#endif
    return QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// A named pipe on Windows. On Unix a socket beside the lock, or, where that path is too long
// for a socket, in a folder of this user's own in /tmp.
QString serverNameFor(const QString &key, const QString &tempFolder)
{
    const QString name = QStringLiteral("TolvaUpdate-") + key;
#ifdef Q_OS_WIN
    Q_UNUSED(tempFolder)
    return name;
#else
    const auto fits = [](const QString &path) { return QFile::encodeName(path).size() <= MaximumSocketPathLength; };
    const QString besideTheLock = tempFolder + QLatin1Char('/') + name + QStringLiteral(".socket");
    if (fits(besideTheLock))
        return besideTheLock;
    const QString ownFolder = QStringLiteral("/tmp/") + PrivateFolder::nameInShared();
    const QString inOwnFolder = ownFolder + QLatin1Char('/') + name + QStringLiteral(".socket");
    QString problem;
    return fits(inOwnFolder) && PrivateFolder::make(ownFolder, &problem) ? inOwnFolder : name;
#endif
}

// The running run may take the foreground only when the start that the player has just made
// lets it (Windows keeps background programs from stealing the focus).
void letTheRunningRunComeForward(const QLockFile &lock)
{
#ifdef Q_OS_WIN
    qint64 pid = 0;
    QString hostName;
    QString appName;
    if (lock.getLockInfo(&pid, &hostName, &appName) && pid > 0)
        AllowSetForegroundWindow(DWORD(pid));
#else
    Q_UNUSED(lock)
#endif
}

} // namespace

SingleRun::SingleRun(const QString &installFolder, const QString &tempFolder, QObject *parent)
    : QObject(parent)
    , m_lock(tempFolder + QStringLiteral("/TolvaUpdate-") + keyOf(installFolder) + QStringLiteral(".lock"))
    , m_serverName(serverNameFor(keyOf(installFolder), tempFolder))
{
    // A lock is stale only when its process is gone, however long a run takes.
    m_lock.setStaleLockTime(0);
}

SingleRun::~SingleRun() = default;

bool SingleRun::begin(int waitMs)
{
    if (!m_lock.tryLock(waitMs))
        return false;
    if (!listen())
        m_listenProblem = m_serverName + QStringLiteral(": ") + m_server->errorString();
    return true;
}

void SingleRun::setBringForward(std::function<bool()> bringForward)
{
    m_bringForward = std::move(bringForward);
}

bool SingleRun::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleRun::answerLaterStart);
    if (m_server->listen(m_serverName))
        return true;
    // A socket that a run killed before left behind: this run holds the lock, so it is not
    // anybody's now.
    if (m_server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    QLocalServer::removeServer(m_serverName);
    return m_server->listen(m_serverName);
}

void SingleRun::answerLaterStart()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            if (socket->readLine(BringForward.size() + 1) != BringForward) {
                socket->abort();
                return;
            }
            const bool shown = m_bringForward && m_bringForward();
            qCInfo(lcSupport) << "another start asked for this run's window:"
                              << (shown ? "brought forward" : "the run is closing");
            socket->write(shown ? BroughtForward : Closing);
            socket->disconnectFromServer();
        });
    }
}

SingleRun::Answer SingleRun::askTheRunningRun()
{
    letTheRunningRunComeForward(m_lock);
    QLocalSocket socket;
    const QDeadlineTimer connecting(ConnectTimeoutMs);
    for (;;) {
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(int(connecting.remainingTime())))
            break;
        if (connecting.hasExpired())
            return Answer::NoAnswer;
        QThread::msleep(50);
    }
    socket.write(BringForward);
    const QDeadlineTimer answering(AnswerTimeoutMs);
    while (!socket.canReadLine() && !answering.hasExpired()) {
        if (!socket.waitForReadyRead(int(answering.remainingTime())) && socket.state() != QLocalSocket::ConnectedState)
            break;
    }
    const QByteArray answer = socket.canReadLine() ? socket.readLine(64) : QByteArray();
    if (answer == BroughtForward)
        return Answer::BroughtForward;
    if (answer == Closing)
        return Answer::Closing;
    return Answer::NoAnswer;
}
