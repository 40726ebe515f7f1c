#include "cuttingproxy.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <memory>

CuttingProxy::CuttingProxy(quint16 upstreamPort, QList<qint64> cutAfterBodyBytes, QObject *parent)
    : QTcpServer(parent)
    , upstream(upstreamPort)
    , cuts(std::move(cutAfterBodyBytes))
{
}

void CuttingProxy::incomingConnection(qintptr socketDescriptor)
{
    auto *client = new QTcpSocket(this);
    client->setSocketDescriptor(socketDescriptor);
    auto *server = new QTcpSocket(this);
    server->connectToHost(QHostAddress::LocalHost, upstream);

    const qint64 cut = connections < cuts.size() ? cuts.at(connections) : -1;
    ++connections;

    struct Response
    {
        QByteArray head;    // until the blank line that ends the header
        bool inBody = false;
        qint64 bodySent = 0;
    };
    auto response = std::make_shared<Response>();

    // Written while the upstream connection is still being made, the request waits in its buffer.
    connect(client, &QTcpSocket::readyRead, server, [client, server] { server->write(client->readAll()); });
    connect(server, &QTcpSocket::readyRead, client, [this, client, server, response, cut] {
        QByteArray data = server->readAll();
        if (!response->inBody) {
            response->head += data;
            const int end = response->head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            data = response->head.mid(end + 4);
            client->write(response->head.left(end + 4));
            response->inBody = true;
        }
        if (cut >= 0 && response->bodySent + data.size() >= cut) {
            data.truncate(int(cut - response->bodySent));
            client->write(data);
            forwarded += data.size();
            response->bodySent = cut;
            server->abort();
            client->disconnectFromHost(); // after what was written has gone out
            return;
        }
        client->write(data);
        forwarded += data.size();
        response->bodySent += data.size();
    });
    connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::abort);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QObject::destroyed, server, &QObject::deleteLater);
}
