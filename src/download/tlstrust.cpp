#include "tlstrust.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

TlsTrust TlsTrust::pinned(const QList<QSslCertificate> &authorities)
{
    TlsTrust trust;
    trust.authorities = authorities;
    return trust;
}

TlsTrust TlsTrust::fromPem(const QByteArray &pem)
{
    if (pem.isEmpty())
        return TlsTrust();
    return pinned(QSslCertificate::fromData(pem, QSsl::Pem));
}

void TlsTrust::applyTo(QNetworkRequest &request) const
{
    if (!authorities)
        return;
    QSslConfiguration tls = request.sslConfiguration();
    tls.setCaCertificates(*authorities);
    request.setSslConfiguration(tls);
}
