#pragma once

#include "download/tlstrust.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// One GET of a small file published beside the package (an index, a description, a signature,
// a key list): a complete 200 answer of at most the bound, refused as soon as an announced
// length or the body itself passes it, before the rest is read. A request that shows no
// progress for the stall time-out ends without a body.
class SmallFileGet : public QObject
{
    Q_OBJECT

public:
    // ok: the body arrived whole; otherwise failure says why.
    using Done = std::function<void(bool ok, const QByteArray &body, const QString &failure)>;

    SmallFileGet(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~SmallFileGet() override;

    void setStallTimeout(int milliseconds) { stallTimer.setInterval(milliseconds); }
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    // One request at a time; done is called once, unless the request is aborted first.
    void get(const QUrl &url, qint64 maximumSize, Done done);
    void abort();

    // Bytes of 200 answers received, and requests sent, by every get so far.
    qint64 bytesReceived() const { return received; }
    int requestCount() const { return requests; }

private:
    void end(bool ok, const QByteArray &body, const QString &failure);

    QNetworkAccessManager *manager;
    TlsTrust tlsTrust;
    QPointer<QNetworkReply> reply;
    QTimer stallTimer;
    QUrl target;
    Done onDone;
    qint64 received = 0;
    int requests = 0;
};
