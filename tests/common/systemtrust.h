#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

// Stands in for the system's store: adds authorities to the process's default TLS
// configuration, which every request trusts unless it pins its own, until it goes.
class SystemTrust
{
public:
    explicit SystemTrust(const QList<QSslCertificate> &authorities);
    ~SystemTrust();

private:
    QSslConfiguration saved;
};
