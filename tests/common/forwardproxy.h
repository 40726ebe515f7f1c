#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>

// A plain HTTP forward proxy on the loopback interface that asks for a user and a password
// (Basic): a request without them, or with others, gets 407 and a challenge; one with them is
// passed on, one request per connection, and the answer back unchanged. Whatever host the
// request's absolute URL names, it goes to the one server given, on 127.0.0.1: the network
// layer never sends a request for a loopback address through a proxy, so a test names its
// server by a host name that only this proxy resolves. It lives on the thread that created
// it, which must run its event loop.
class ForwardProxy : public QTcpServer
{
    Q_OBJECT

public:
    ForwardProxy(const QByteArray &user, const QByteArray &password, quint16 serverPort,
                 QObject *parent = nullptr);

    // "http://user:password@127.0.0.1:port", as http_proxy takes it.
    QByteArray proxyUrl() const;
    // The absolute URLs of the requests passed on, in order.
    QStringList forwardedUrls() const { return forwarded; }
    int challengeCount() const { return challenges; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QByteArray user;
    QByteArray password;
    quint16 upstreamPort;
    QStringList forwarded;
    int challenges = 0;
};
