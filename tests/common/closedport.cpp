#include "closedport.h"

#include <QHostAddress>

ClosedPort::ClosedPort()
{
    socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress);
}
