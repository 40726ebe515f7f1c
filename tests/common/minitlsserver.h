#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QSslSocket;

// An HTTPS server for tests, listening on 127.0.0.1 at a free port with the certificate it
// is given: it answers each GET with the canned response set for the path (404 for any
// other path), one response per connection. It lives on the thread that created it, so
// that thread must run its event loop while a client talks to it.
class MiniTlsServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers; // extra header lines, e.g. Location
    };

    MiniTlsServer(const QSslCertificate &certificate, const QSslKey &privateKey,
                  QObject *parent = nullptr);

    void setResponse(const QString &path, const Response &response);

    // https://<host>:<port><path>
    QUrl url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const;

    // Requests received over a completed handshake, in order of arrival.
    QStringList requestedPaths() const { return requests; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void readRequest(QSslSocket *socket);

    QSslCertificate certificate;
    QSslKey privateKey;
    QHash<QString, Response> responses;
    QStringList requests;
    QHash<QSslSocket *, QByteArray> pending;
};
