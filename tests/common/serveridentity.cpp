/*
 * Tells a test's own server from a stranger on the same port: newToken() draws a value to start
 * the server with, and answers() fetches a path and compares the whole body. One deadline covers
 * both connecting and reading.
 */
#include "serveridentity.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>

namespace ServerIdentity {

QByteArray newToken()
{
    // Four 32-bit words are 16 bytes, hence 32 hex digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

bool answers(quint16 port, const QByteArray &path, const QByteArray &body, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    // HTTP/1.0: the server closes the connection after its answer, which ends it.
    socket.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        response += socket.readAll();
    }
    response += socket.readAll();
    const int headersEnd = response.indexOf("\r\n\r\n");
    // A connection still open means the answer may be incomplete, so it fails. In "HTTP/1.1 200
    // OK" the five characters from index 8 are " 200 ".
    return socket.state() != QAbstractSocket::ConnectedState && headersEnd > 0
            && response.startsWith("HTTP/1.") && response.mid(8, 5) == " 200 "
            && response.mid(headersEnd + 4) == body;
}

} // namespace ServerIdentity
