#pragma once

#include <QList>
#include <QTcpServer>

// A loopback proxy in front of a real server that breaks connections on purpose: the n-th
// connection is closed after the n-th number of response body bytes has been passed on to the
// client (connections past the list are passed on whole). It counts the body bytes that reach
// clients, so a test can tell whether any byte was fetched twice. A connection that asks for
// a suffix range ("Range: bytes=-N", how the updater reads a package's end before downloading
// it) is passed on whole and counted apart; so is one that asks for a chunk index (a path
// ending in ".index", which a whole download fetches beside itself). It lives on the thread that created it, which must
// run its event loop while clients talk to it.
class CuttingProxy : public QTcpServer
{
    Q_OBJECT

public:
    CuttingProxy(quint16 upstreamPort, QList<qint64> cutAfterBodyBytes, QObject *parent = nullptr);

    // Of the connections that asked for no suffix range:
    qint64 bodyBytesForwarded() const { return forwarded; }
    int connectionCount() const { return connections; }
    // Of those that did.
    qint64 suffixBytesForwarded() const { return suffixForwarded; }
    int suffixConnectionCount() const { return suffixConnections; }
    int indexConnectionCount() const { return indexConnections; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    quint16 upstream;
    QList<qint64> cuts;
    qint64 forwarded = 0;
    int connections = 0;
    qint64 suffixForwarded = 0;
    int suffixConnections = 0;
    int indexConnections = 0;
};
