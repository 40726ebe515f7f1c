#pragma once

#include <QTcpSocket>

// A port on 127.0.0.1 that refuses every connection for as long as the object lives: bound, so
// that no server of this test or of another run on the machine can take it, but never
// listening. A port merely free a moment ago may be a server's by the time it is used.
class ClosedPort
{
public:
    ClosedPort();

    // 0 when no port could be bound.
    quint16 port() const { return socket.localPort(); }

private:
    QTcpSocket socket;
};
