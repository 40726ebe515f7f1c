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

    struct Exchange
    {
        QByteArray request;   // until the blank line that ends its header
        bool decided = false; // whether it asks for a suffix range or an index is known
        bool suffix = false;
        bool index = false;
        qint64 cut = -1;
        QByteArray head;      // of the response, until the blank line that ends it
        bool inBody = false;
        qint64 bodySent = 0;
    };
    auto exchange = std::make_shared<Exchange>();

    // Written while the upstream connection is still being made, the request waits in its buffer.
    connect(client, &QTcpSocket::readyRead, server, [this, client, server, exchange] {
        const QByteArray data = client->readAll();
        if (!exchange->decided) {
            exchange->request += data;
            if (exchange->request.contains("\r\n\r\n")) {
                exchange->decided = true;
                exchange->suffix = exchange->request.toLower().contains("\r\nrange: bytes=-");
                const QList<QByteArray> requestLine = exchange->request.left(exchange->request.indexOf("\r\n")).split(' ');
                exchange->index = requestLine.value(1).endsWith(".index");
                if (exchange->suffix) {
                    ++suffixConnections;
                } else if (exchange->index) {
                    ++indexConnections;
                } else {
                    exchange->cut = connections < cuts.size() ? cuts.at(connections) : -1;
                    ++connections;
                }
            }
        }
        server->write(data);
    });
    connect(server, &QTcpSocket::readyRead, client, [this, client, server, exchange] {
        QByteArray data = server->readAll();
        if (!exchange->inBody) {
            exchange->head += data;
            const int end = exchange->head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            data = exchange->head.mid(end + 4);
            client->write(exchange->head.left(end + 4));
            exchange->inBody = true;
        }
        qint64 uncounted = 0;
        qint64 &counted = exchange->suffix ? suffixForwarded : exchange->index ? uncounted : forwarded;
        const qint64 cut = exchange->cut;
        if (cut >= 0 && exchange->bodySent + data.size() >= cut) {
            data.truncate(int(cut - exchange->bodySent));
            client->write(data);
            counted += data.size();
            exchange->bodySent = cut;
            server->abort();
            client->disconnectFromHost(); // after what was written has gone out
            return;
        }
        client->write(data);
        counted += data.size();
        exchange->bodySent += data.size();
    });
    connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::abort);
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QObject::destroyed, server, &QObject::deleteLater);
}
