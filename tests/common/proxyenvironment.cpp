/*
 * Swaps two proxy variables of the whole process in the constructor and puts them back in the
 * destructor.
 */
#include "proxyenvironment.h"

#include <QtGlobal>

ProxyEnvironment::ProxyEnvironment(const QByteArray &proxyUrl)
    : savedProxy(qgetenv("http_proxy"))
    , savedNoProxy(qgetenv("no_proxy"))
{
    qputenv("http_proxy", proxyUrl);
    qunsetenv("no_proxy");
}

ProxyEnvironment::~ProxyEnvironment()
{
    // A null array means the variable was unset, as opposed to set but empty.
    savedProxy.isNull() ? qunsetenv("http_proxy") : qputenv("http_proxy", savedProxy);
    savedNoProxy.isNull() ? qunsetenv("no_proxy") : qputenv("no_proxy", savedNoProxy);
}
