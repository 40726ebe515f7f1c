#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

#include <optional>

class QNetworkRequest;

// Which certificate authorities the HTTPS requests of an update trust: the system's, or only
// those the build pins. Every request of an update (the package, its ranges, its signature)
// takes its TLS configuration from here, so that none of them can trust more than the others.
class TlsTrust
{
public:
    // The system's authorities.
    TlsTrust() = default;

    // Only these authorities; an empty list trusts none.
    static TlsTrust pinned(const QList<QSslCertificate> &authorities);
    // The authorities of a PEM text; an empty text means the system's. A text that yields no
    // certificate still pins: then nothing is trusted, never the system's authorities.
    static TlsTrust fromPem(const QByteArray &pem);

    bool isPinned() const { return authorities.has_value(); }

    // Redirects copy the request, and with it this configuration.
    void applyTo(QNetworkRequest &request) const;

private:
    std::optional<QList<QSslCertificate>> authorities;
};
