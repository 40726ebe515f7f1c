#pragma once

#include "byteranges.h"
#include "download/downloaderror.h"
#include "rangeresponseparser.h"

#include <QHash>
#include <QObject>
#include <QQueue>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches byte ranges of one remote file with Range requests, a few at a time. The first
// response fixes the file's size and its validator (the ETag, else Last-Modified); every later
// request carries it in If-Range, so a file replaced on the server meanwhile answers with the
// whole body, which is refused. Everything received goes out through pieceReceived.
//
// The fetcher reports one of three ends: idle (all requested ranges arrived), unusable (the
// server or the file does not allow fetching by ranges: a whole-body answer, no validator, a
// changed file, a malformed response) or failed (the network broke). After unusable or
// failed it stops and reports nothing more.
class RangeFetcher : public QObject
{
    Q_OBJECT

public:
    // Up to this many ranges go into one request; servers limit the Range header's length
    // and the number of parts (Apache to 200 by default).
    static constexpr int MaximumRangesPerRequest = 200;

    struct Job
    {
        QVector<ByteRange> ranges; // sorted, disjoint
        qint64 suffixLength = 0;   // > 0: instead, the last this many bytes of the file
    };

    RangeFetcher(QNetworkAccessManager *manager, const QUrl &url, QObject *parent = nullptr);
    ~RangeFetcher() override;

    void setMaximumInFlight(int count) { maximumInFlight = qMax(1, count); }
    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }

    // Queues the ranges, split into jobs of a bounded number of ranges and bytes.
    void fetch(const ByteRanges &ranges, qint64 bytesPerJob);
    void fetch(const Job &job);
    void stop();

    bool isIdle() const { return queue.isEmpty() && transfers.isEmpty(); }
    qint64 fileSize() const { return size; }
    qint64 bytesReceived() const { return received; }
    int requestCount() const { return requests; }

signals:
    void pieceReceived(qint64 offset, const QByteArray &bytes);
    void idle();
    void unusable(const QString &reason);
    void failed(const DownloadError &error);

private slots:
    void replyMetaDataChanged();
    void replyReadyRead();
    void replyFinished();

private:
    struct Transfer
    {
        Job job;
        RangeResponseParser parser;
        ByteRanges received;
        bool accepted = false; // the status and headers were checked and found good
    };

    void startJobs();
    void send(const Job &job);
    bool acceptResponse(QNetworkReply *reply, Transfer &transfer);
    bool checkValidator(QNetworkReply *reply);
    void finishTransfer(QNetworkReply *reply, Transfer &transfer);
    void giveUp(const QString &reason);
    void fail(const DownloadError &error);

    QNetworkAccessManager *manager;
    QUrl url;
    int maximumInFlight = 4;
    int stallTimeoutMs = 30000;
    QQueue<Job> queue;
    QHash<QNetworkReply *, std::shared_ptr<Transfer>> transfers;
    qint64 size = -1;
    QByteArray etag;
    QByteArray lastModified;
    qint64 received = 0;
    int requests = 0;
    bool stopped = false;
};
