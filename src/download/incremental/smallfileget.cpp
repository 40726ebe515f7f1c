#include "smallfileget.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace {

constexpr int MaximumRedirects = 10;

} // namespace

SmallFileGet::SmallFileGet(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager(manager)
{
    stallTimer.setSingleShot(true);
    stallTimer.setInterval(30000);
    connect(&stallTimer, &QTimer::timeout, this, [this] {
        abort();
        end(false, {}, QStringLiteral("%1: no answer").arg(target.fileName()));
    });
}

SmallFileGet::~SmallFileGet()
{
    abort();
}

void SmallFileGet::abort()
{
    stallTimer.stop();
    if (reply) {
        reply->disconnect(this);
        // A reply that has failed already must not be given a second error.
        if (reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }
    reply = nullptr;
}

void SmallFileGet::end(bool ok, const QByteArray &body, const QString &failure)
{
    const Done done = std::exchange(onDone, Done());
    if (done)
        done(ok, body, failure);
}

void SmallFileGet::get(const QUrl &url, qint64 maximumSize, Done done)
{
    abort();
    target = url;
    onDone = std::move(done);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaximumRedirects);
    tlsTrust.applyTo(request);
    ++requests;
    reply = manager->get(request);
    stallTimer.start();
    auto body = std::make_shared<QByteArray>();
    const auto tooLarge = [this, maximumSize] {
        abort();
        end(false, {}, QStringLiteral("%1 is larger than %2 bytes").arg(target.fileName()).arg(maximumSize));
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, maximumSize, tooLarge] {
        stallTimer.start();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, body, maximumSize, tooLarge] {
        stallTimer.start();
        // An error page is not the file; its bytes are not counted either.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        const QByteArray bytes = reply->read(maximumSize + 1 - body->size());
        received += bytes.size();
        body->append(bytes);
        if (body->size() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::finished, this, [this, body, maximumSize, tooLarge] {
        stallTimer.stop();
        QNetworkReply *finished = reply;
        reply = nullptr;
        finished->deleteLater();
        const int status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (finished->error() != QNetworkReply::NoError || status != 200)
            return end(false, {}, QStringLiteral("%1: no usable answer (%2)").arg(target.fileName(), finished->errorString()));
        const QByteArray rest = finished->read(maximumSize + 1 - body->size());
        received += rest.size();
        body->append(rest);
        if (body->size() > maximumSize)
            return tooLarge();
        end(true, *body, QString());
    });
}
