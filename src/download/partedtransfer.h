#pragma once

#include "connectioncontroller.h"
#include "downloaderror.h"
#include "package/byteranges.h"

#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <functional>

class PartFile;
class QNetworkAccessManager;
class QNetworkReply;

// The body of a file from a server that answers ranges under a strong validator, fetched over
// as many connections as pay (see ConnectionController), each part written at its place in the
// body (PartFile by ranges). It takes over the answer a download already has (the whole file,
// or the rest of it from some byte) as its first connection; while that one runs alone it runs
// on to the end, as a plain download would. Further connections fetch parts: while it is not
// known that they pay, from the file's end, so that the first connection goes on untouched;
// once they do, from the front, each part right after the ones in flight, the first connection's
// own cut short where the next begins, so that the body's first bytes, which the installation
// reads while the package arrives, grow all the time.
//
// Every request carries the validator in If-Range. A part that comes from another file (another
// validator, the whole new file, another size) is reported as fileChanged(): the body must start
// over. A part that breaks off while other connections bring theirs is asked for again, from
// where it stopped; the break of the only one, a few breaks in a row without a byte between
// them, or an answer the server means (404) end the transfer as failed.
// A server that refuses one more connection (429, 503) while others run keeps the ones it has.
//
// Lives on the download's thread; the managers it is given (and the one it makes when more
// connections are wanted than the network layer opens to one host) stay there too.
class PartedTransfer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        // The network layer opens at most six connections to a host for one manager: beyond
        // that, a second manager on the same thread.
        int connectionsPerManager = 6;
        // A part lasts about this long at the rate of one connection, and this many round trips ...
        qint64 partMilliseconds = 2000;
        int partRoundTrips = 30;
        // ... within these bounds.
        qint64 minimumPartBytes = 256 * 1024;
        qint64 maximumPartBytes = 16 * 1024 * 1024;
        // No byte on a connection for this long while others bring theirs: it is cut, and its
        // part asked for again. (No byte on any of them is the download's stall to judge.)
        int stallTimeoutMs = 30000;
        // Breaks in a row, without a byte between them, that end the transfer.
        int breaksInARow = 3;
        // With a body by ranges, what is there is recorded at least this often.
        int recordIntervalMs = 2000;
        int tickMs = 250;
        ConnectionController::Settings controller;
    };

    // makeRequest builds every request (redirects, encoding, TLS trust) for a URL.
    PartedTransfer(PartFile &file, QNetworkAccessManager *manager,
                   std::function<QNetworkRequest(const QUrl &)> makeRequest, const Options &options,
                   QObject *parent = nullptr);
    ~PartedTransfer() override;

    // Takes over reply, whose answer was accepted already: the file's bytes from `from` on,
    // up to until (the file's size for an answer that runs to its end), of a file of total
    // bytes, under validator (an ETag or a Last-Modified date, as sent in If-Range). Its
    // later requests go to url, where the answer came from.
    void start(QNetworkReply *reply, const QUrl &url, qint64 from, qint64 until, qint64 total,
               const QByteArray &etag, const QByteArray &lastModified);
    // Every request is aborted and what is there recorded; nothing more is reported.
    void stop();

    int connections() const;
    int mostConnections() const { return mostAtOnce; }
    int wantedConnections() const { return controller.wanted(); }
    bool parallelPaid() const { return controller.parallelPays(); }
    int partsFetched() const { return parts; }

signals:
    // Bytes were written (the body's bytes present, and how far it is complete from its first
    // byte, are the file's to tell).
    void written(qint64 bytes);
    void completed();
    void failed(const DownloadError &error);
    // A part came from another file than the body's: the body must start over.
    void fileChanged(const QString &why);

private:
    struct Slot
    {
        QNetworkReply *reply = nullptr;
        qint64 position = 0;   // the next byte the answer brings
        qint64 end = 0;        // where this connection's part ends
        qint64 requestEnd = 0; // where the answer ends (it is cut at end before that)
        bool answered = false;
        bool freshConnection = true; // its round trip includes the connection's set-up
        qint64 sentMs = 0;
        qint64 lastByteMs = 0;
    };

    void tick();
    void refill();
    bool startPart(int slot);
    bool shareLongestPart();
    ByteRange nextPart() const;
    qint64 partSize() const;
    ByteRanges assigned(int except = -1) const;
    void cutFirstConnection();
    void adopt(int slot, QNetworkReply *reply);
    void readAnswer(int slot);
    bool acceptAnswer(int slot);
    void answerEnded(int slot);
    void release(int slot);
    void partBroke(int slot, const DownloadError &error);
    void checkStalls();
    void finishIfComplete();
    void fail(const DownloadError &error);
    int slotOf(QObject *reply) const;
    QNetworkAccessManager *managerFor(int slot);
    int managerIndex(int slot) const { return slot < options.connectionsPerManager ? 0 : 1; }
    int inFlightOn(int manager) const;
    qint64 nowMs() const { return clock.elapsed(); }

    PartFile &file;
    QNetworkAccessManager *primary;
    QNetworkAccessManager *secondary = nullptr;
    std::function<QNetworkRequest(const QUrl &)> makeRequest;
    Options options;
    ConnectionController controller;
    QVector<Slot> lanes;
    QTimer ticker;
    QElapsedTimer clock;
    QUrl url;
    qint64 total = 0;
    QByteArray etag;
    QByteArray lastModified;
    bool firstRunsOn = true;   // the first connection's answer still runs to the file's end
    int breaks = 0;            // breaks since the last byte
    qint64 recordedMs = 0;
    qint64 presentAtRecord = 0;
    int mostAtOnce = 1;
    int parts = 0;
    bool stopped = false;
    // Connections the network layer keeps open to the server, per manager: a request finds
    // one of them idle, or opens a new one, whose set-up its round trip then includes.
    int openConnections[2] = { 1, 0 };
};
