#pragma once

#include "package/byteranges.h"
#include "download/downloaderror.h"
#include "download/httpfields.h"
#include "download/tlstrust.h"
#include "download/transferwatch.h"
#include "planning/rangerequestpacker.h"
#include "rangeresponseparser.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches byte ranges of one remote file with Range requests, a few at a time. The first
// response fixes the file's size and its validator (the ETag, else Last-Modified); every later
// request carries it in If-Range, so a file replaced on the server meanwhile answers with the
// whole body, which is refused.
//
// Ranges go several to a request while the server answers such requests with a multipart
// body. From the first answer that shows it does not (the whole file, a single part, 501, 416
// or 400), every range still missing goes in a request of its own, several in flight at once;
// from a multipart answer with fewer parts than ranges asked, no request asks for more ranges
// than that. Over TLS, small single ranges are offered HTTP/2, which carries many of them at
// once on one connection where the server speaks it; larger ones keep the connections of
// HTTP/1.1, whose windows add up on a lossy path.
//
// The bytes still wanted are shared among the requests in flight (see
// RangeRequestPacker::shareOf): each connection carries some of them, and one that finishes
// early takes on part of the rest.
//
// Only bytes that were asked for go out through pieceReceived, each once. An answer is held to
// what its request asked: a part outside it, a part that repeats bytes, or another size of the
// file ends the fetching; so does a round of requests that brings nothing asked for, or more
// requests or bytes than the ranges asked for can need.
//
// The fetcher reports one of three ends: idle (all requested ranges arrived), unusable (the
// server or the file does not allow fetching by ranges: a whole-body answer to a single range,
// no validator, a changed file, a malformed or unasked answer) or failed (the network broke).
// After unusable or failed it stops and reports nothing more.
class RangeFetcher : public QObject
{
    Q_OBJECT

public:
    using Mode = RangeRequestPacker::Mode;

    // Single ranges in flight once the server has taken them over HTTP/2, all on one
    // connection (nginx allows 128 streams of one connection at once, Qt asks for 100), besides
    // those on the connections of HTTP/1.1 ...
    static constexpr int MaximumMultiplexedInFlight = 32;
    // ... and the largest range offered HTTP/2: less than a connection moves in a round trip,
    // so that its request waits mostly for the round trip, which many such requests then share.
    // A larger range goes on a connection of its own: one connection on a lossy path gets a few
    // per cent of the link, six get about six times that.
    static constexpr qint64 LargestMultiplexedRange = RangeRequestPacker::RoundTripBytes;

    RangeFetcher(QNetworkAccessManager *manager, const QUrl &url, QObject *parent = nullptr);
    ~RangeFetcher() override;

    // Requests in flight at once while several ranges go into one request, and once every
    // range needs a request of its own (the network layer opens at most six connections to
    // a host).
    void setMaximumInFlight(int count) { maximumInFlight = qMax(1, count); }
    void setMaximumSingleRangesInFlight(int count) { maximumSingleInFlight = qMax(1, count); }
    void setStallTimeout(int milliseconds) { stallTimeoutMs = milliseconds; }
    // Fewer bytes a second than this over a window, all requests in flight together, is a
    // stall (see TransferLimits).
    void setRateFloor(qint64 bytesPerSecond, int windowMs);
    void setBytesPerRequest(qint64 bytes) { bytesPerRequest = qMax<qint64>(1, bytes); }
    void setTlsTrust(const TlsTrust &trust) { tlsTrust = trust; }

    // The last length bytes of the file, whatever its size: the first request, which learns it.
    void fetchSuffix(qint64 length);
    // Ranges within the file; those already asked for are not asked again.
    void fetch(const ByteRanges &ranges);
    void stop();

    bool isIdle() const { return suffixLength == 0 && unassigned.isEmpty() && transfers.isEmpty(); }
    Mode mode() const { return currentMode; }
    // The most ranges a request asks for now: 1 in single-range mode, fewer than
    // RangeRequestPacker::MaximumRangesPerRequest once a host has shown a limit of its own.
    int rangesPerRequest() const { return currentMode == Mode::SingleRange ? 1 : rangeLimit; }
    qint64 fileSize() const { return size; }
    // Bytes handed on through pieceReceived ...
    qint64 bytesReceived() const { return received; }
    // ... and all bytes of the file that arrived, the gaps fetched between ranges included.
    qint64 bytesTransferred() const { return transferred; }
    int requestCount() const { return requests; }
    // The server answered a range request without If-Range with the whole file: it serves no
    // ranges of it at all (nginx with max_ranges 0, a host that ignores Range).
    bool servesNoRanges() const { return wholeFileForRange; }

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
        QVector<ByteRange> request; // as sent; empty for the suffix
        qint64 suffixLength = 0;
        ByteRanges assigned;        // the asked-for bytes this request is to bring
        ByteRanges arrived;         // the bytes of the request that came
        bool broughtAssigned = false;
        RangeResponseParser parser;
        int parts = 0;              // in the answer, as their headers came
        bool offersHttp2 = false;
        bool accepted = false; // the status and headers were checked and found good
        qint64 bytesArrived = 0; // of the body, as it came
    };

    void startRequests();
    bool severalRangesInFlight() const;
    void send(const std::shared_ptr<Transfer> &transfer);
    bool acceptResponse(QNetworkReply *reply, Transfer &transfer);
    bool checkValidator(QNetworkReply *reply);
    QString checkPart(Transfer &transfer, const ByteRange &part, qint64 total);
    void takePiece(Transfer &transfer, qint64 offset, const QByteArray &bytes);
    void handOn(const ByteRange &part, qint64 offset, const QByteArray &bytes);
    void useSingleRanges(QNetworkReply *reply, const std::shared_ptr<Transfer> &transfer);
    void enterSingleRangeMode();
    void learnRangeLimit(QNetworkReply *reply, const Transfer &transfer);
    void noteProtocol(QNetworkReply *reply);
    int inFlightLimit() const;
    bool offersHttp2(const Transfer &transfer) const;
    bool hasSlotFor(const Transfer &transfer) const;
    // What of the transfer's ranges is still to come.
    ByteRanges stillWanted(const Transfer &transfer) const;
    void release(QNetworkReply *reply);
    void finishTransfer(QNetworkReply *reply, Transfer &transfer);
    void logAnswer(QNetworkReply *reply, const QString &outcome) const;
    void giveUp(const QString &reason);
    void fail(const DownloadError &error);

    QNetworkAccessManager *manager;
    QUrl url;
    TlsTrust tlsTrust;
    int maximumInFlight = 4;
    int maximumSingleInFlight = 6;
    int stallTimeoutMs = 30000;
    qint64 bytesPerRequest = 4 * 1024 * 1024;
    Mode currentMode = Mode::SeveralRanges;
    bool multipartSeen = false; // an answer to several ranges was a multipart body
    int rangeLimit = RangeRequestPacker::MaximumRangesPerRequest; // of a request for several
    bool http2Used = false; // the server took a request over HTTP/2

    qint64 suffixLength = 0;  // > 0: the suffix is still to be asked for
    ByteRanges outstanding;   // asked for and not arrived yet
    ByteRanges unassigned;    // of those, the ones in no request in flight
    QHash<QNetworkReply *, std::shared_ptr<Transfer>> transfers;

    TransferWatch rateWatch;
    qint64 size = -1;
    HttpFields::Validators validators; // of the first answer, sent in If-Range
    qint64 received = 0;
    qint64 transferred = 0;
    int requests = 0;
    // What the ranges asked for can need at most: a second try of each, and the gaps.
    int requestAllowance = 0;
    qint64 byteAllowance = 0;
    bool stopped = false;
    bool wholeFileForRange = false;
};
