/*
 * Saves the default TLS configuration and restores it on destruction, so overlapping instances
 * must end in reverse order.
 */
#include "systemtrust.h"

SystemTrust::SystemTrust(const QList<QSslCertificate> &authorities)
    : saved(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration configuration = saved;
    configuration.addCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

SystemTrust::~SystemTrust()
{
    QSslConfiguration::setDefaultConfiguration(saved);
}
