#include "replyerror.h"

#include "httpfields.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QUrl>

namespace {

DownloadFailure failureOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return DownloadFailure::ConnectionRefused;
    // A connection that breaks, or a network that goes away under it (the layer reports
    // "network unreachable" as an unknown error), is what a later attempt can get past.
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
        return DownloadFailure::ConnectionClosed;
    case QNetworkReply::HostNotFoundError:
        return DownloadFailure::HostNotFound;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return DownloadFailure::TimedOut;
    case QNetworkReply::SslHandshakeFailedError:
        return DownloadFailure::Tls;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return DownloadFailure::RedirectRefused;
    default:
        return DownloadFailure::Other;
    }
}

QString withoutUserInfo(QString text, const QUrl &url)
{
    if (url.userInfo().isEmpty())
        return text;
    for (const QUrl::FormattingOptions form : { QUrl::FormattingOptions(QUrl::PrettyDecoded),
                                                QUrl::FormattingOptions(QUrl::FullyEncoded),
                                                QUrl::FormattingOptions(QUrl::FullyDecoded) })
        text.replace(url.toString(form), url.toString(form | QUrl::RemoveUserInfo));
    // Whatever form the text took, the password does not stay in it.
    if (!url.password().isEmpty())
        text.replace(url.password(), QStringLiteral("***"));
    return text;
}

} // namespace

QString replyErrorText(const QNetworkReply &reply)
{
    return withoutUserInfo(withoutUserInfo(reply.errorString(), reply.url()), reply.request().url());
}

DownloadError downloadErrorFromReply(const QNetworkReply &reply)
{
    DownloadError error;
    error.detail = replyErrorText(reply);
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        error.failure = DownloadFailure::HttpStatus;
        error.httpStatus = status;
        error.retryAfterSeconds = HttpFields::parseRetryAfter(reply.rawHeader("Retry-After"),
                                                             QDateTime::currentDateTimeUtc());
        return error;
    }
    error.failure = failureOf(reply.error());
    // A redirect the layer could not follow, for instance one without a target.
    if (error.failure == DownloadFailure::Other && status >= 300 && status < 400)
        error.failure = DownloadFailure::RedirectRefused;
    return error;
}
