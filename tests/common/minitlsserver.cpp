#include "minitlsserver.h"

#include <QHostAddress>
#include <QSslSocket>

MiniTlsServer::MiniTlsServer(const QSslCertificate &certificate, const QSslKey &privateKey,
                             QObject *parent)
    : QTcpServer(parent)
    , certificate(certificate)
    , privateKey(privateKey)
{
    listen(QHostAddress::LocalHost);
}

void MiniTlsServer::setResponse(const QString &path, const Response &response)
{
    responses.insert(path, response);
}

QUrl MiniTlsServer::url(const QString &path, const QString &host) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPort(serverPort());
    url.setPath(path);
    return url;
}

void MiniTlsServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(privateKey);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        pending.remove(socket);
        socket->deleteLater();
    });
    // A client that refuses the certificate ends the handshake with an alert.
    connect(socket, &QSslSocket::errorOccurred, this,
            [socket] { socket->abort(); });
    socket->startServerEncryption();
}

void MiniTlsServer::readRequest(QSslSocket *socket)
{
    QByteArray &request = pending[socket];
    request += socket->readAll();
    const int headerEnd = request.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = QString::fromLatin1(requestLine.value(1));
    requests.append(path);
    pending.remove(socket);

    Response response;
    response.status = 404;
    response = responses.value(path, response);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Canned\r\n"
            + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n"
            + "Connection: close\r\n";
    for (const auto &header : qAsConst(response.headers))
        head += header.first + ": " + header.second + "\r\n";
    socket->write(head + "\r\n" + response.body);
    socket->disconnectFromHost();
}
