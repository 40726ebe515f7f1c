#pragma once

#include "download/tlstrust.h"
#include "download/transferwatch.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// One GET at a time of a small file published beside the package (an index, a description, a
// signature, a key list): a complete 200 answer of at most the bound, refused as soon as an
// announced length or the body itself passes it, before the rest is read. A request that shows
// no progress within the limits (by default it must end within DefaultDeadlineMs) ends without a
// body. Every answer goes to the support log.
class SmallFileGet : public QObject
{
    Q_OBJECT

public:
    // ok: the body arrived whole; otherwise failure says why.
    using Done = std::function<void(bool ok, const QByteArray &body, const QString &failure)>;

    // Each request must end within this, by default; the files are small.
    static constexpr int DefaultDeadlineMs = 60000;

    explicit SmallFileGet(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~SmallFileGet() override;

    void setTransferLimits(const TransferLimits &limits) { watch.setLimits(limits); }
    void setStallTimeout(int milliseconds);
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    // done is called once, unless the request is aborted first.
    void get(const QUrl &url, qint64 maximumSize, Done done);
    void abort();

    // The HTTP status of the last request's answer; 0 while none came.
    int status() const { return answer; }
    // Bytes of 200 answers received, and requests sent, by every get so far.
    qint64 bytesReceived() const { return received; }
    int requestCount() const { return requests; }

private:
    void end(bool ok, const QByteArray &body, const QString &failure);

    QNetworkAccessManager *manager;
    TlsTrust tlsTrust;
    TransferWatch watch;
    QPointer<QNetworkReply> reply;
    QUrl target;
    Done onDone;
    qint64 received = 0;
    int requests = 0;
    int answer = 0;
};
