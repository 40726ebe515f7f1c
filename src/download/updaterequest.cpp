#include "updaterequest.h"

#include <QUrl>

namespace UpdateRequest {

QNetworkRequest make(const QUrl &url, const TlsTrust &trust)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumRedirects);
    request.setRawHeader("Accept-Encoding", "identity");
    // Written out rather than left to the network layer's cache attributes: they are what
    // every cache on the way must see, whatever the layer's own cache does.
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    trust.applyTo(request);
    return request;
}

} // namespace UpdateRequest
