#include "forwardproxy.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

namespace {

constexpr int MaximumHeadBytes = 64 * 1024;

// What a client has sent of its request's head, until it has been passed on.
struct Head
{
    QByteArray bytes;
    bool passedOn = false;
};

QByteArray headerValue(const QList<QByteArray> &lines, const QByteArray &name)
{
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

} // namespace

ForwardProxy::ForwardProxy(const QByteArray &proxyUser, const QByteArray &proxyPassword, quint16 serverPort,
                           QObject *parent)
    : QTcpServer(parent)
    , user(proxyUser)
    , password(proxyPassword)
    , upstreamPort(serverPort)
{
}

QByteArray ForwardProxy::proxyUrl() const
{
    return "http://" + QUrl::toPercentEncoding(QString::fromUtf8(user)) + ':'
            + QUrl::toPercentEncoding(QString::fromUtf8(password)) + "@127.0.0.1:" + QByteArray::number(serverPort());
}

void ForwardProxy::incomingConnection(qintptr socketDescriptor)
{
    auto *client = new QTcpSocket(this);
    client->setSocketDescriptor(socketDescriptor);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto *head = new Head;
    connect(client, &QObject::destroyed, this, [head] { delete head; });
    connect(client, &QTcpSocket::readyRead, this, [this, client, head] {
        if (head->passedOn)
            return; // the rest goes by the upstream connection
        head->bytes.append(client->readAll());
        const int end = head->bytes.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head->bytes.size() > MaximumHeadBytes)
                client->abort();
            return;
        }
        QList<QByteArray> lines = head->bytes.left(end).split('\n');
        for (QByteArray &line : lines)
            line = line.trimmed();
        const QByteArray body = head->bytes.mid(end + 4);
        head->passedOn = true;
        const QList<QByteArray> requestLine = lines.value(0).split(' ');
        const QUrl target(QString::fromLatin1(requestLine.value(1)));

        const QByteArray expected = "Basic " + (user + ':' + password).toBase64();
        if (headerValue(lines, "proxy-authorization") != expected) {
            ++challenges;
            client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: Basic realm=\"tolva\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        if (requestLine.size() != 3 || !target.isValid() || target.scheme() != QLatin1String("http")) {
            client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        forwarded += target.toString();

        QByteArray request = requestLine.at(0) + ' ' + target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                + ' ' + requestLine.at(2) + "\r\n";
        for (int index = 1; index < lines.size(); ++index) {
            const QByteArray name = lines.at(index).left(lines.at(index).indexOf(':')).trimmed().toLower();
            if (name != "proxy-authorization" && name != "proxy-connection" && name != "connection")
                request += lines.at(index) + "\r\n";
        }
        request += "Connection: close\r\n\r\n" + body;

        auto *upstream = new QTcpSocket(client);
        connect(upstream, &QTcpSocket::connected, upstream, [upstream, request] { upstream->write(request); });
        connect(upstream, &QTcpSocket::readyRead, client, [upstream, client] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, [upstream, client] {
            client->write(upstream->readAll());
            client->disconnectFromHost();
        });
        connect(upstream, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                client->abort();
        });
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
        upstream->connectToHost(QHostAddress::LocalHost, upstreamPort);
    });
}
