#include "smallfileget.h"

#include "download/replyerror.h"
#include "download/updaterequest.h"
#include "log/logging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace {

// An answer that is final and not the file: neither a success nor a redirect the network layer
// follows.
bool isFinalRefusal(int status)
{
    return status >= 400 || (status > 0 && status < 300 && status != 200);
}

} // namespace

SmallFileGet::SmallFileGet(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager(manager)
{
    TransferLimits limits;
    limits.deadlineMs = DefaultDeadlineMs;
    watch.setLimits(limits);
    connect(&watch, &TransferWatch::tooSlow, this, [this](const QString &why) {
        const QString name = reply ? reply->url().fileName() : target.fileName();
        abort();
        end(false, {}, QStringLiteral("%1: too slow, %2").arg(name, why));
    });
}

SmallFileGet::~SmallFileGet()
{
    abort();
}

void SmallFileGet::setStallTimeout(int milliseconds)
{
    TransferLimits limits = watch.limits();
    limits.stallTimeoutMs = milliseconds;
    watch.setLimits(limits);
}

void SmallFileGet::abort()
{
    watch.stop();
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
    answer = 0;
    ++requests;
    reply = manager->get(UpdateRequest::make(url, tlsTrust));
    watch.start();
    auto body = std::make_shared<QByteArray>();
    const auto tooLarge = [this, maximumSize] {
        abort();
        end(false, {}, QStringLiteral("%1 is larger than %2 bytes").arg(target.fileName()).arg(maximumSize));
    };
    // An error page is not the file: it ends the request at its status, unread. Left in the
    // reply, a page without end would pile up in memory until the deadline.
    const auto refuseAnswer = [this](int status) {
        answer = status;
        qCInfo(lcSupport).noquote() << "GET" << loggedUrl(reply->url())
                                    << QStringLiteral("answered %1: left unread").arg(status);
        abort();
        end(false, {}, QStringLiteral("%1: no usable answer (%2)").arg(target.fileName()).arg(status));
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, maximumSize, tooLarge, refuseAnswer] {
        watch.noteSignOfLife();
        answer = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isFinalRefusal(answer))
            return refuseAnswer(answer);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, body, maximumSize, tooLarge, refuseAnswer] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (isFinalRefusal(status))
            return refuseAnswer(status);
        if (status != 200) {
            // A redirect's own body, which the network layer passes over.
            watch.noteSignOfLife();
            return;
        }
        const QByteArray bytes = reply->read(maximumSize + 1 - body->size());
        watch.noteBytes(bytes.size());
        received += bytes.size();
        body->append(bytes);
        if (body->size() > maximumSize)
            tooLarge();
    });
    connect(reply, &QNetworkReply::finished, this, [this, body, maximumSize, tooLarge] {
        watch.stop();
        QNetworkReply *finished = reply;
        reply = nullptr;
        finished->deleteLater();
        answer = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray rest = answer == 200 ? finished->read(maximumSize + 1 - body->size()) : QByteArray();
        received += rest.size();
        body->append(rest);
        const QString error = finished->error() == QNetworkReply::NoError
                ? QString()
                : QStringLiteral(" - ") + replyErrorText(*finished);
        qCInfo(lcSupport).noquote() << "GET" << loggedUrl(finished->url())
                                    << QStringLiteral("answered %1 with %2 bytes received%3")
                                               .arg(answer)
                                               .arg(body->size())
                                               .arg(error);
        if (finished->error() != QNetworkReply::NoError || answer != 200)
            return end(false, {}, QStringLiteral("%1: no usable answer (%2)").arg(target.fileName(), replyErrorText(*finished)));
        if (body->size() > maximumSize)
            return tooLarge();
        end(true, *body, QString());
    });
}
