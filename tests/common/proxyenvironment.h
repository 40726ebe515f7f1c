#pragma once

#include <QByteArray>

// While it exists, the proxy of the environment (http_proxy, which the network layer follows on
// Linux) is proxyUrl and no_proxy is unset; the values before come back when it goes.
class ProxyEnvironment
{
public:
    explicit ProxyEnvironment(const QByteArray &proxyUrl);
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment &) = delete;
    ProxyEnvironment &operator=(const ProxyEnvironment &) = delete;

private:
    QByteArray savedProxy;
    QByteArray savedNoProxy;
};
