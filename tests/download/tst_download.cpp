#include "download/partfile.h"
#include "download/resumerecord.h"
#include "downloadrun.h"
#include "verify/packagehasher.h"
#include "apacheserver.h"
#include "cuttingproxy.h"
#include "minihttpserver.h"
#include "rangefileserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <memory>

#include "testfiles.h"
#ifdef Q_OS_UNIX
#include "filesizelimit.h"
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

using Framing = MiniHttpServer::Framing;
using Failures = QList<DownloadFailure>;
Q_DECLARE_METATYPE(DownloadFailure)
Q_DECLARE_METATYPE(RangeFileServer::Fault)

namespace {

QByteArray packageBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

MiniHttpServer::Response slowly(MiniHttpServer::Response response, int pieces)
{
    response.pieceSize = (response.body.size() + pieces - 1) / pieces;
    response.pieceIntervalMs = 120; // longer than the network layer's pause between reports
    return response;
}

// Every file in the folder, hidden ones too.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The paths in order of arrival, a request repeated at once counted once: the network layer
// sends a request again, legitimately, when the server closes the connection it went out on.
QStringList distinctHops(const QStringList &paths)
{
    QStringList hops;
    for (const QString &path : paths) {
        if (hops.isEmpty() || hops.last() != path)
            hops.append(path);
    }
    return hops;
}

} // namespace

class tst_Download : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void downloadsBody_data();
    void downloadsBody();
    void failedAttemptSaysWhy_data();
    void failedAttemptSaysWhy();
    void resumesAcrossAttempts_data();
    void resumesAcrossAttempts();
    void continuesWhatAnEarlierRunLeft_data();
    void continuesWhatAnEarlierRunLeft();
    void resumeAnsweredWithOtherBytesStartsOver_data();
    void resumeAnsweredWithOtherBytesStartsOver();
    void fileNameFromUrl_data();
    void fileNameFromUrl();
    void emptyFolderBecomesProgramTmp();
    void missingFolderIsCreated();
    void blockedPathFailsBeforeAnyRequest_data();
    void blockedPathFailsBeforeAnyRequest();
    void invalidUrlFails();
    void linkIsNeverFollowed_data();
    void linkIsNeverFollowed();
    void fullDiskFailsThenResumes();
    void diskThatTakesAPartSaysWhy();
    void bodyStartsOverWhileItIsRead();
    void weakDateIsNoValidator();
    void freshFileOnApache();
    void heldBodyIsHashedAsWritten_data();
    void heldBodyIsHashedAsWritten();
    void discardedBodyStartsOver();
    void quietWorkerSaysNothing();
    void bodyOverTheLimitIsRefused_data();
    void bodyOverTheLimitIsRefused();
    void trickleIsAStall_data();
    void trickleIsAStall();

private:
    std::unique_ptr<MiniHttpServer> server;
    // Accepts connections and never says a word: a TLS handshake with it never completes.
    QTcpServer silentServer;
    QTemporaryDir scratch;
    QByteArray package = packageBytes(300000);
};

void tst_Download::initTestCase()
{
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
    QVERIFY(silentServer.listen(QHostAddress::LocalHost));
    QVERIFY(scratch.isValid());
}

void tst_Download::downloadsBody_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("lengthDeclared");
    QTest::addColumn<QByteArray>("olderFile");
    QTest::addColumn<QStringList>("requests");

    const QByteArray small = "PK\x05\x06 a tiny package";
    server->setResponse("/length/Tolva.zip", MiniHttpServer::ok(package));
    QTest::newRow("declared length") << "/length/Tolva.zip" << package << true << QByteArray()
                                     << QStringList{ "/length/Tolva.zip" };
    const QByteArray large = packageBytes(6 * 1024 * 1024);
    server->setResponse("/large/Tolva.zip", MiniHttpServer::ok(large));
    QTest::newRow("declared length, many megabytes at once")
            << "/large/Tolva.zip" << large << true << QByteArray() << QStringList{ "/large/Tolva.zip" };
    server->setResponse("/slow/Tolva.zip", slowly(MiniHttpServer::ok(package), 4));
    QTest::newRow("declared length, served slowly")
            << "/slow/Tolva.zip" << package << true << QByteArray() << QStringList{ "/slow/Tolva.zip" };
    server->setResponse("/close/Tolva.zip",
                        slowly(MiniHttpServer::ok(package, Framing::CloseDelimited), 3));
    QTest::newRow("no length, ends with the connection")
            << "/close/Tolva.zip" << package << false << QByteArray() << QStringList{ "/close/Tolva.zip" };
    server->setResponse("/chunked/Tolva.zip", slowly(MiniHttpServer::ok(package, Framing::Chunked), 3));
    QTest::newRow("no length, chunked")
            << "/chunked/Tolva.zip" << package << false << QByteArray() << QStringList{ "/chunked/Tolva.zip" };
    server->setResponse("/empty/Tolva.zip", MiniHttpServer::ok(QByteArray()));
    QTest::newRow("declared length 0")
            << "/empty/Tolva.zip" << QByteArray() << false << QByteArray() << QStringList{ "/empty/Tolva.zip" };
    server->setResponse("/older/Tolva.zip", MiniHttpServer::ok(small));
    QTest::newRow("older, longer file replaced")
            << "/older/Tolva.zip" << small << true << QByteArray(100000, 'o') << QStringList{ "/older/Tolva.zip" };

    // The redirect responses carry bodies of their own, which must not reach the file.
    server->setResponse("/rel/first", MiniHttpServer::redirect(302, "second"));
    server->setResponse("/rel/second", MiniHttpServer::redirect(301, "/rel/Tolva.zip"));
    server->setResponse("/rel/Tolva.zip", MiniHttpServer::ok(small));
    QTest::newRow("relative redirects, two hops")
            << "/rel/first" << small << true << QByteArray()
            << QStringList{ "/rel/first", "/rel/second", "/rel/Tolva.zip" };
    server->setResponse("/abs/first", MiniHttpServer::redirect(307, server->url("/abs/second").toEncoded()));
    server->setResponse("/abs/second", MiniHttpServer::redirect(308, server->url("/abs/Tolva.zip").toEncoded()));
    server->setResponse("/abs/Tolva.zip", slowly(MiniHttpServer::ok(package), 3));
    QTest::newRow("absolute redirects, two hops")
            << "/abs/first" << package << true << QByteArray()
            << QStringList{ "/abs/first", "/abs/second", "/abs/Tolva.zip" };
    MiniHttpServer::Response longMove = MiniHttpServer::redirect(302, "/moved/Tolva.zip");
    longMove.body = packageBytes(200000);
    server->setResponse("/moved/first", slowly(longMove, 3));
    server->setResponse("/moved/Tolva.zip", MiniHttpServer::ok(small, Framing::Chunked));
    QTest::newRow("redirect with a long, slow body")
            << "/moved/first" << small << false << QByteArray()
            << QStringList{ "/moved/first", "/moved/Tolva.zip" };
}

void tst_Download::downloadsBody()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, lengthDeclared);
    QFETCH(QByteArray, olderFile);
    QFETCH(QStringList, requests);

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/") + QFileInfo(path).fileName();
    if (!olderFile.isEmpty())
        QVERIFY(writeFile(file, olderFile));
    const int requestsBefore = server->requestedPaths().size();

    DownloadRun run(server->url(path).toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(distinctHops(server->requestedPaths().mid(requestsBefore)), requests);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(file), body);
    QCOMPARE(filesIn(folder.path()), QStringList{ QFileInfo(file).fileName() });
    // The receiver of signalFinished may read the file at once: it is complete and closed.
    QCOMPARE(run.fileBytesAtFinished(), body);
    const QStringList lines{ "Finished", "Download finished." };
    QCOMPARE(run.debugLinesBeforeFinished(), lines);
    QCOMPARE(run.debugLines(), lines);

    const QList<DownloadRun::Report> reports = run.reports();
    QCOMPARE(run.reportsBeforeFinished(), reports.size());
    if (!body.isEmpty())
        QVERIFY(!reports.isEmpty());
    qlonglong lastBytes = 0;
    double ratioSoFar = 0.0;
    for (const DownloadRun::Report &report : reports) {
        QVERIFY2(report.bytesRead >= lastBytes, "bytes received never go back");
        QVERIFY(report.bytesRead <= body.size());
        lastBytes = report.bytesRead;
        if (!lengthDeclared) {
            QCOMPARE(report.totalBytes, -1);
            QCOMPARE(report.progress, -1.0);
            continue;
        }
        QCOMPARE(report.totalBytes, qlonglong(body.size()));
        ratioSoFar = qMax(ratioSoFar, double(report.bytesRead) / double(body.size()) * 100.0);
        QCOMPARE(report.progress, ratioSoFar);
    }
    if (!reports.isEmpty())
        QCOMPARE(reports.last().bytesRead, qlonglong(body.size()));
    if (lengthDeclared)
        QCOMPARE(reports.last().progress, 100.0);
    else
        QCOMPARE(run.worker().highestProgress(), 0.0);
}

void tst_Download::failedAttemptSaysWhy_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<DownloadFailure>("failure");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<int>("retryAfter");
    QTest::addColumn<bool>("transient");

    const QByteArray errorPage = "<html><body>No such package</body></html>";
    server->setResponse("/missing/Tolva.zip", MiniHttpServer::status(404, errorPage));
    MiniHttpServer::Response failing = MiniHttpServer::status(500, packageBytes(50000));
    failing.framing = Framing::Chunked;
    server->setResponse("/failing/Tolva.zip", failing);
    MiniHttpServer::Response busy = MiniHttpServer::status(503, errorPage);
    busy.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("7")));
    server->setResponse("/busy/Tolva.zip", busy);
    MiniHttpServer::Response cut = slowly(MiniHttpServer::resumable(package), 4);
    cut.faults = { MiniHttpServer::Fault::drop(package.size() / 2) };
    server->setResponse("/cut/Tolva.zip", cut);
    cut.framing = Framing::Chunked;
    server->setResponse("/cutchunked/Tolva.zip", cut);
    // Every data chunk sent, the last, empty one never comes.
    MiniHttpServer::Response unfinished = slowly(MiniHttpServer::ok(package, Framing::Chunked), 3);
    unfinished.faults = { MiniHttpServer::Fault::drop(package.size()) };
    server->setResponse("/unfinished-closed/Tolva.zip", unfinished);
    unfinished.faults = { MiniHttpServer::Fault::stall(package.size()) };
    server->setResponse("/unfinished-open/Tolva.zip", unfinished);
    MiniHttpServer::Response unasked = MiniHttpServer::status(206, package.mid(1000, 1000));
    unasked.headers.append(qMakePair(QByteArray("Content-Range"), QByteArray("bytes 1000-1999/300000")));
    server->setResponse("/unasked/Tolva.zip", unasked);
    server->setResponse("/loop/Tolva.zip", MiniHttpServer::redirect(302, "/loop/Tolva.zip"));
    server->setResponse("/nowhere/Tolva.zip", MiniHttpServer::status(302, "no Location"));

    MiniHttpServer closed;
    const QString refused = closed.url("/Tolva.zip").toString();
    closed.close();
    const QString handshake = QStringLiteral("https://127.0.0.1:%1/Tolva.zip").arg(silentServer.serverPort());

    QTest::newRow("404") << server->url("/missing/Tolva.zip").toString()
                         << DownloadFailure::HttpStatus << 404 << -1 << false;
    QUrl withPassword = server->url("/missing/Tolva.zip");
    withPassword.setUserInfo(QStringLiteral("player:s3cret"));
    QTest::newRow("404, a password in the URL") << withPassword.toString()
                                                << DownloadFailure::HttpStatus << 404 << -1 << false;
    QTest::newRow("500, chunked body") << server->url("/failing/Tolva.zip").toString()
                                       << DownloadFailure::HttpStatus << 500 << -1 << true;
    QTest::newRow("503 with Retry-After") << server->url("/busy/Tolva.zip").toString()
                                          << DownloadFailure::HttpStatus << 503 << 7 << true;
    QTest::newRow("dropped mid-body") << server->url("/cut/Tolva.zip").toString()
                                      << DownloadFailure::ConnectionClosed << 0 << -1 << true;
    QTest::newRow("dropped mid-body, chunked") << server->url("/cutchunked/Tolva.zip").toString()
                                               << DownloadFailure::ConnectionClosed << 0 << -1 << true;
    QTest::newRow("chunked, last chunk missing, closed")
            << server->url("/unfinished-closed/Tolva.zip").toString()
            << DownloadFailure::ConnectionClosed << 0 << -1 << true;
    QTest::newRow("chunked, last chunk missing, left open")
            << server->url("/unfinished-open/Tolva.zip").toString()
            << DownloadFailure::Stalled << 0 << -1 << true;
    QTest::newRow("TLS handshake never completes") << handshake << DownloadFailure::Stalled << 0 << -1 << true;
    QTest::newRow("a part nobody asked for") << server->url("/unasked/Tolva.zip").toString()
                                             << DownloadFailure::Other << 0 << -1 << false;
    QTest::newRow("endless redirects") << server->url("/loop/Tolva.zip").toString()
                                       << DownloadFailure::RedirectRefused << 0 << -1 << false;
    QTest::newRow("redirect without target") << server->url("/nowhere/Tolva.zip").toString()
                                             << DownloadFailure::RedirectRefused << 0 << -1 << false;
    QTest::newRow("connection refused") << refused << DownloadFailure::ConnectionRefused << 0 << -1 << true;
}

void tst_Download::failedAttemptSaysWhy()
{
    QFETCH(QString, url);
    QFETCH(DownloadFailure, failure);
    QFETCH(int, httpStatus);
    QFETCH(int, retryAfter);
    QFETCH(bool, transient);
    if (url.startsWith("https:") && !QSslSocket::supportsSsl())
        QSKIP("No TLS support in the network layer");

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(writeFile(file, "an older package"));
    const int stallTimeout = 800;

    DownloadRun run(url, folder.path());
    run.worker().setStallTimeout(stallTimeout);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.finishWithin(stallTimeout + 4000));

    if (failure == DownloadFailure::Stalled)
        QVERIFY2(clock.elapsed() >= stallTimeout - 50, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    const DownloadError error = run.failures().first();
    QCOMPARE(error.failure, failure);
    QCOMPARE(error.httpStatus, httpStatus);
    QCOMPARE(error.retryAfterSeconds, retryAfter);
    QCOMPARE(error.isTransient(), transient);
    QVERIFY(!error.detail.isEmpty());
    // A password in the URL stays out of every reason, which the log and the debug output show.
    QVERIFY2(!error.detail.contains(QLatin1String("s3cret")), qPrintable(error.detail));
    for (const QString &line : run.debugLines())
        QVERIFY2(!line.contains(QLatin1String("s3cret")), qPrintable(line));

    // The earlier package stays whole, and no error page reached the body.
    QCOMPARE(readFile(file), QByteArray("an older package"));
    QVERIFY(!readFile(file + QStringLiteral(".part")).contains("<html>"));
    const QStringList lines = run.debugLines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("Finished"));
    QVERIFY2(lines.last().startsWith(QStringLiteral("Download failed: ")), qPrintable(lines.last()));
    // Nothing the window would take for a complete download.
    for (const DownloadRun::Report &report : run.reports()) {
        if (report.totalBytes == -1)
            QCOMPARE(report.progress, -1.0);
        else
            QVERIFY(report.bytesRead < report.totalBytes);
    }
    if (httpStatus != 0)
        QVERIFY(run.reports().isEmpty());
}

void tst_Download::resumesAcrossAttempts_data()
{
    using Fault = MiniHttpServer::Fault;
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Failures>("failures");
    QTest::addColumn<QByteArrayList>("ranges");
    QTest::addColumn<qint64>("bytesSent");

    // Paced, so that the worker keeps up and a break finds nothing in flight: the network layer
    // drops what it has read from the socket beyond the worker's read buffer when the connection
    // breaks (those bytes are fetched again; bench/download measures how many).
    auto paced = [](MiniHttpServer::Response response) {
        response.pieceSize = 50000;
        response.pieceIntervalMs = 25;
        return response;
    };
    const QByteArray body = packageBytes(1000000);
    const qint64 size = body.size();
    auto serve = [this, &body, paced](const char *path, QList<Fault> faults) {
        MiniHttpServer::Response response = paced(MiniHttpServer::resumable(body));
        response.faults = faults;
        server->setResponse(QString::fromLatin1(path), response);
        return QString::fromLatin1(path);
    };
    const auto closed = DownloadFailure::ConnectionClosed;

    QTest::newRow("breaks at 1 %, 50 %, 99 %")
            << serve("/breaks/Tolva.zip", { Fault::drop(10000), Fault::drop(500000), Fault::drop(990000) })
            << body << Failures{ closed, closed, closed }
            << QByteArrayList{ "", "bytes=10000-", "bytes=500000-", "bytes=990000-" } << size;
    QTest::newRow("stall at 40 %")
            << serve("/stall/Tolva.zip", { Fault::stall(400000) }) << body
            << Failures{ DownloadFailure::Stalled } << QByteArrayList{ "", "bytes=400000-" } << size;
    QTest::newRow("503 with Retry-After, then the rest")
            << serve("/busy/Tolva.zip", { Fault::drop(300000), Fault::unavailable(300000, "2") }) << body
            << Failures{ closed, DownloadFailure::HttpStatus }
            << QByteArrayList{ "", "bytes=300000-", "bytes=300000-" } << size;
    QTest::newRow("validator changed: whole new file")
            << serve("/changed/Tolva.zip", { Fault::changeValidator(500000) }) << body
            << Failures{ closed } << QByteArrayList{ "", "bytes=500000-" } << size + 500000;

    MiniHttpServer::Response noRanges = paced(MiniHttpServer::resumable(body));
    noRanges.acceptRanges = false;
    noRanges.faults = { Fault::drop(500000) };
    server->setResponse("/norange/Tolva.zip", noRanges);
    QTest::newRow("Range ignored: whole file again")
            << "/norange/Tolva.zip" << body << Failures{ closed } << QByteArrayList{ "", "bytes=500000-" }
            << size + 500000;
    MiniHttpServer::Response unknownSize = paced(MiniHttpServer::resumable(body, Framing::Chunked));
    unknownSize.faults = { Fault::drop(500000) };
    server->setResponse("/unknownsize/Tolva.zip", unknownSize);
    QTest::newRow("no declared size: starts over")
            << "/unknownsize/Tolva.zip" << body << Failures{ closed } << QByteArrayList{ "", "" }
            << size + 500000;
}

void tst_Download::resumesAcrossAttempts()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(Failures, failures);
    QFETCH(QByteArrayList, ranges);
    QFETCH(qint64, bytesSent);

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    const int requestsBefore = server->requests().size();
    const qint64 sentBefore = server->bodyBytesSent();

    DownloadRun run(server->url(path).toString(), folder.path());
    run.worker().setStallTimeout(800);
    const int attempts = failures.size() + 1;
    for (int attempt = 0; attempt < attempts && run.finishedCount() == 0; ++attempt) {
        const int linesBefore = run.debugLines().size();
        QVERIFY(run.finishWithin());
        // Between attempts the earlier package, if any, is untouched and no body is in place.
        if (run.finishedCount() == 0)
            QVERIFY(!QFileInfo::exists(file));
        else
            QCOMPARE(run.debugLines().mid(linesBefore), (QStringList{ "Finished", "Download finished." }));
    }

    QList<DownloadFailure> kinds;
    for (const DownloadError &error : run.failures()) {
        kinds.append(error.failure);
        QVERIFY(error.isTransient());
    }
    QCOMPARE(kinds, failures);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(file), body);
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });

    const QList<MiniHttpServer::Request> requests = server->requests().mid(requestsBefore);
    QByteArrayList sentRanges;
    for (const MiniHttpServer::Request &request : requests) {
        sentRanges.append(request.range);
        if (!request.range.isEmpty())
            QCOMPARE(request.ifRange, MiniHttpServer::resumable(body).etag);
    }
    QCOMPARE(sentRanges, ranges);
    QCOMPARE(server->bodyBytesSent() - sentBefore, bytesSent);

    // One bar for the whole file: the bytes of earlier attempts count, and where nothing had
    // to be fetched twice the count never goes back.
    const QList<DownloadRun::Report> reports = run.reports();
    QVERIFY(!reports.isEmpty());
    qlonglong lastBytes = 0;
    for (const DownloadRun::Report &report : reports) {
        if (bytesSent == body.size()) {
            QCOMPARE(report.totalBytes, qlonglong(body.size()));
            QVERIFY2(report.bytesRead >= lastBytes, "bytes received never go back");
        }
        lastBytes = report.bytesRead;
    }
    QCOMPARE(reports.last().bytesRead, qlonglong(body.size()));
    if (reports.last().totalBytes > 0)
        QCOMPARE(reports.last().progress, 100.0);
}

void tst_Download::continuesWhatAnEarlierRunLeft_data()
{
    QTest::addColumn<int>("partBytes");     // of the package, left in Tolva.zip.part; -1: none
    QTest::addColumn<QByteArray>("record"); // left in Tolva.zip.resume; empty: none
    QTest::addColumn<QByteArrayList>("ranges");
    QTest::addColumn<qint64>("bytesSent");

    const QString path = QStringLiteral("/earlier/Tolva.zip");
    MiniHttpServer::Response response = MiniHttpServer::resumable(package);
    response.lastModified = "Tue, 02 Jun 2026 10:00:00 GMT";
    server->setResponse(path, response);

    ResumeRecord matching;
    matching.url = server->url(path).toString(QUrl::FullyEncoded);
    matching.etag = response.etag;
    matching.total = package.size();
    const int part = 120000;
    const QByteArray resumed = "bytes=" + QByteArray::number(part) + '-';
    const qint64 size = package.size();

    QTest::newRow("matching record") << part << matching.toJson() << QByteArrayList{ resumed } << size - part;
    ResumeRecord otherUrl = matching;
    otherUrl.url = server->url("/other/Tolva.zip").toString();
    QTest::newRow("record of another URL") << part << otherUrl.toJson() << QByteArrayList{ "" } << size;
    QTest::newRow("no record") << part << QByteArray() << QByteArrayList{ "" } << size;
    QTest::newRow("record, no body") << -1 << matching.toJson() << QByteArrayList{ "" } << size;
    QTest::newRow("unreadable record") << part << QByteArray("{ \"url\": ") << QByteArrayList{ "" } << size;
    ResumeRecord noValidator = matching;
    noValidator.etag.clear();
    QTest::newRow("record without validator") << part << noValidator.toJson() << QByteArrayList{ "" } << size;
    ResumeRecord weak = matching;
    weak.etag = "W/" + response.etag;
    weak.lastModified = response.lastModified;
    QTest::newRow("weak ETag: Last-Modified vouches") << part << weak.toJson() << QByteArrayList{ resumed }
                                                     << size - part;
    // The server's file is now shorter than the body already written: 416, then afresh at once.
    ResumeRecord longer = matching;
    longer.total = size + 1000;
    QTest::newRow("range past the end")
            << int(size) << longer.toJson() << QByteArrayList{ "bytes=" + QByteArray::number(size) + '-', "" }
            << size;
    // Same validator yet another size: the range names another total, so afresh at once.
    ResumeRecord otherTotal = matching;
    otherTotal.total = size * 2;
    QTest::newRow("another total") << part << otherTotal.toJson() << QByteArrayList{ resumed, "" }
                                   << (size - part) + size;
    // A complete body whose check was cut short: the last byte, under the record's validator,
    // proves the server still has the same file; a new file comes whole instead.
    const QByteArray lastByte = "bytes=" + QByteArray::number(size - 1) + '-';
    QTest::newRow("complete body, same file") << int(size) << matching.toJson() << QByteArrayList{ lastByte }
                                              << qint64(1);
    ResumeRecord replaced = matching;
    replaced.etag = "\"an earlier package\"";
    QTest::newRow("complete body, file replaced") << int(size) << replaced.toJson() << QByteArrayList{ lastByte }
                                                  << size;
}

void tst_Download::continuesWhatAnEarlierRunLeft()
{
    QFETCH(int, partBytes);
    QFETCH(QByteArray, record);
    QFETCH(QByteArrayList, ranges);
    QFETCH(qint64, bytesSent);

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    if (partBytes >= 0)
        QVERIFY(writeFile(file + QStringLiteral(".part"), package.left(partBytes)));
    if (!record.isEmpty())
        QVERIFY(writeFile(file + QStringLiteral(".resume"), record));
    const int requestsBefore = server->requests().size();
    const qint64 sentBefore = server->bodyBytesSent();

    DownloadRun run(server->url("/earlier/Tolva.zip").toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.failures().size(), 0);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(run.debugLines(), (QStringList{ "Finished", "Download finished." }));
    QCOMPARE(readFile(file), package);
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });
    QByteArrayList sentRanges;
    for (const MiniHttpServer::Request &request : server->requests().mid(requestsBefore))
        sentRanges.append(request.range);
    QCOMPARE(sentRanges, ranges);
    QCOMPARE(server->bodyBytesSent() - sentBefore, bytesSent);
    if (bytesSent == package.size() - partBytes)
        QVERIFY(run.reports().first().bytesRead > partBytes);
}

void tst_Download::resumeAnsweredWithOtherBytesStartsOver_data()
{
    QTest::addColumn<RangeFileServer::Fault>("answer"); // to the request that resumes
    QTest::addColumn<bool>("replacedSameSize"); // the server's file replaced before the resume

    RangeFileServer::Fault whole;
    whole.wholeAsPart = true;
    QTest::newRow("206 of the whole file, from byte 0") << whole << false;
    RangeFileServer::Fault earlier;
    earlier.shift = -1;
    QTest::newRow("206 one byte before the one asked for") << earlier << false;
    RangeFileServer::Fault later;
    later.shift = 1000;
    QTest::newRow("206 a kilobyte after the one asked for") << later << false;
    // If-Range ignored, as by a cache: the range is served, but the ETag is another file's.
    QTest::newRow("another file of the same size under a new ETag") << RangeFileServer::Fault() << true;
}

// A server answers the request that resumes with a part, but not the continuation of the body
// on disk: the part is at another offset than the one asked for, or of another file of the same
// size. Appended, it would make a file of the right size and the wrong bytes; it starts over
// instead, with a request for the whole file, and the file is exactly the server's.
void tst_Download::resumeAnsweredWithOtherBytesStartsOver()
{
    QFETCH(RangeFileServer::Fault, answer);
    QFETCH(bool, replacedSameSize);

    const QByteArray body = packageBytes(600000);
    QByteArray other = body;
    std::reverse(other.begin(), other.end());
    RangeFileServer server;
    QVERIFY(server.isListening());
    server.setFile(QStringLiteral("/Tolva.zip"), body);
    RangeFileServer::Fault drop;
    drop.dropAfter = body.size() / 2;
    server.setFault(1, drop);
    server.setFault(2, answer);
    if (replacedSameSize) {
        server.setIgnoreIfRange(true);
        server.replaceFileAfter(1, QStringLiteral("/Tolva.zip"), other);
    }

    QTemporaryDir folder;
    DownloadRun run(server.url(QStringLiteral("/Tolva.zip")).toString(), folder.path());
    QVERIFY(run.finishWithin());
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::ConnectionClosed);
    const qint64 kept = QFileInfo(folder.filePath(QStringLiteral("Tolva.zip.part"))).size();
    QVERIFY2(kept > 0 && kept < body.size(), qPrintable(QString::number(kept)));
    QVERIFY(run.finishWithin());

    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.finishedCount(), 1);
    QVERIFY(readFile(folder.filePath(QStringLiteral("Tolva.zip"))) == (replacedSameSize ? other : body));
    QByteArrayList ranges;
    for (const RangeFileServer::Request &request : server.requests())
        ranges.append(request.range);
    QCOMPARE(ranges, (QByteArrayList{ "", "bytes=" + QByteArray::number(kept) + '-', "" }));
    QCOMPARE(server.requests().at(1).status, 206);
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });
}

void tst_Download::fileNameFromUrl_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("no path") << "" << "Update.zip";
    QTest::newRow("root") << "/" << "Update.zip";
    QTest::newRow("folder") << "/packages/" << "Update.zip";
    QTest::newRow("name") << "/packages/Tolva.zip" << "Tolva.zip";
    QTest::newRow("encoded name") << "/packages/Tolva%20Game.zip" << "Tolva Game.zip";
}

void tst_Download::fileNameFromUrl()
{
    QFETCH(QString, path);
    QFETCH(QString, fileName);

    const QByteArray body = "body of " + path.toUtf8();
    const QString served = QUrl(path.isEmpty() ? QStringLiteral("/") : path).path();
    server->setResponse(served, MiniHttpServer::ok(body));
    QTemporaryDir folder;
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(server->serverPort()).arg(path);

    DownloadRun run(url, folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{ fileName });
    QCOMPARE(readFile(folder.path() + QStringLiteral("/") + fileName), body);
}

void tst_Download::emptyFolderBecomesProgramTmp()
{
    const QString programTmp = QCoreApplication::applicationDirPath() + QStringLiteral("/tmp");
    QVERIFY(QDir(programTmp).removeRecursively());
    server->setResponse("/programtmp/Tolva.zip", MiniHttpServer::ok(package));

    DownloadRun run(server->url("/programtmp/Tolva.zip").toString(), QString());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(programTmp + QStringLiteral("/Tolva.zip")), package);
    QVERIFY(QDir(programTmp).removeRecursively());
}

void tst_Download::missingFolderIsCreated()
{
    const QString folder = scratch.path() + QStringLiteral("/not/yet/there");
    server->setResponse("/deep/Tolva.zip", MiniHttpServer::ok(package));

    DownloadRun run(server->url("/deep/Tolva.zip").toString(), folder);
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(folder + QStringLiteral("/Tolva.zip")), package);
}

void tst_Download::blockedPathFailsBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("blocked");

    QTest::newRow("folder at the download path") << "Tolva.zip";
    QTest::newRow("folder at the body's path") << "Tolva.zip.part";
}

void tst_Download::blockedPathFailsBeforeAnyRequest()
{
    QFETCH(QString, blocked);

    QTemporaryDir folder;
    const QString blocker = folder.path() + QLatin1Char('/') + blocked;
    QVERIFY(QDir().mkpath(blocker + QStringLiteral("/inside")));
    server->setResponse("/blocked/Tolva.zip", MiniHttpServer::ok(package));
    const int requestsBefore = server->requestedPaths().size();

    DownloadRun run(server->url("/blocked/Tolva.zip").toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(server->requestedPaths().size(), requestsBefore);
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::FileError);
    QVERIFY(!run.failures().first().isTransient());
    QVERIFY(run.reports().isEmpty());
    QCOMPARE(run.debugLines().size(), 1);
    QVERIFY(run.debugLines().first().startsWith(QStringLiteral("Download failed: ")));
    QVERIFY(QFileInfo(blocker + QStringLiteral("/inside")).isDir());
}

void tst_Download::invalidUrlFails()
{
    QTemporaryDir folder;
    const int requestsBefore = server->requestedPaths().size();

    DownloadRun run(QString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(server->requestedPaths().size(), requestsBefore);
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::InvalidUrl);
    QVERIFY(!run.failures().first().isTransient());
    QVERIFY(run.reports().isEmpty());
    QVERIFY(QDir(folder.path()).isEmpty());
}

void tst_Download::linkIsNeverFollowed_data()
{
    QTest::addColumn<QString>("linkName");
    QTest::addColumn<bool>("targetExists");

    for (const char *name : { "Tolva.zip", "Tolva.zip.part", "Tolva.zip.resume" }) {
        QTest::addRow("%s, link to a file", name) << QString::fromLatin1(name) << true;
        QTest::addRow("%s, dangling link", name) << QString::fromLatin1(name) << false;
    }
}

void tst_Download::linkIsNeverFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("Symbolic links need privileges on Windows");
#endif
    QFETCH(QString, linkName);
    QFETCH(bool, targetExists);

    const QString path = QStringLiteral("/linked/Tolva.zip");
    const MiniHttpServer::Response response = MiniHttpServer::resumable(package);
    server->setResponse(path, response);
    ResumeRecord record;
    record.url = server->url(path).toString(QUrl::FullyEncoded);
    record.etag = response.etag;
    record.total = package.size();

    // The target holds what would make the download go on from it: a body or a record.
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + QStringLiteral("/precious");
    const QByteArray precious = linkName.endsWith(".resume") ? record.toJson() : package.left(100000);
    if (targetExists)
        QVERIFY(writeFile(target, precious));
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(QFile::link(target, folder.path() + QLatin1Char('/') + linkName));
    if (linkName.endsWith(".part"))
        QVERIFY(writeFile(file + QStringLiteral(".resume"), record.toJson()));
    if (linkName.endsWith(".resume"))
        QVERIFY(writeFile(file + QStringLiteral(".part"), package.left(100000)));
    const int requestsBefore = server->requests().size();

    DownloadRun run(server->url(path).toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(file), package);
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(server->requests().mid(requestsBefore).first().range, QByteArray());
    if (targetExists)
        QCOMPARE(readFile(target), precious);
    else
        QVERIFY(!QFileInfo::exists(target));
}

void tst_Download::fullDiskFailsThenResumes()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows has no file size limit to make writes fail");
#else
    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(writeFile(file, "an older package"));
    server->setResponse("/full/Tolva.zip", slowly(MiniHttpServer::resumable(package), 6));
    const int requestsBefore = server->requests().size();

    DownloadRun run(server->url("/full/Tolva.zip").toString(), folder.path());
    {
        FileSizeLimit limit(package.size() / 3);
        QVERIFY(limit.isActive());
        QVERIFY(run.finishWithin());
    }

    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::DiskFull);
    QVERIFY(!run.failures().first().isTransient());
    // The system's word for it, for the support log: not "Unknown error".
    QVERIFY2(run.failures().first().detail.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
             qPrintable(run.failures().first().detail));
    QCOMPARE(run.debugLines().first(), QStringLiteral("Finished"));
    QCOMPARE(readFile(file), QByteArray("an older package"));

    // With room again, the next attempt goes on from what the disk took.
    const qint64 kept = QFileInfo(file + QStringLiteral(".part")).size();
    QVERIFY(kept > 0);
    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(file), package);
    QCOMPARE(server->requests().mid(requestsBefore).last().range, "bytes=" + QByteArray::number(kept) + '-');
#endif
}

// The last free blocks take part of a write and say nothing; the reason comes with the next
// write, and is what the failure (and the support log) reports.
void tst_Download::diskThatTakesAPartSaysWhy()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows has no file size limit to make writes fail");
#else
    QTemporaryDir folder;
    PartFile body(folder.filePath(QStringLiteral("Tolva.zip")));
    QCOMPARE(body.open(QStringLiteral("http://127.0.0.1/Tolva.zip")), qint64(0));
    {
        FileSizeLimit limit(1000);
        QVERIFY(limit.isActive());
        QVERIFY(!body.write(QByteArray(3000, 'x')));
    }
    QCOMPARE(body.size(), qint64(1000));
    QCOMPARE(body.errorString(), QString::fromLocal8Bit(std::strerror(EFBIG)));
#endif
}

// A body that starts over from its first byte (the server's file changed) while the
// installation still reads the old one as it arrived: the reader loses the old bytes, the new
// body takes the name at once. On Windows a removed file that is still open keeps its name
// until the last reader closes it, and the name cannot be made again meanwhile.
void tst_Download::bodyStartsOverWhileItIsRead()
{
    QTemporaryDir folder;
    PartFile body(folder.filePath(QStringLiteral("Tolva.zip")));
    QCOMPARE(body.open(QStringLiteral("http://127.0.0.1/Tolva.zip")), qint64(0));
    QVERIFY(body.write(QByteArray(5000, 'a')));
    QVERIFY(body.flush());
#ifdef Q_OS_WIN
    // As the installation reads a package while it downloads (GrowingPackage).
    const HANDLE reader = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(body.partPath()).utf16()),
                                      GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
#else
    QFile reader(body.partPath());
    QVERIFY(reader.open(QIODevice::ReadOnly));
#endif

    const bool startedOver = body.startOver();
    const bool written = startedOver && body.write("the new body") && body.flush();
#ifdef Q_OS_WIN
    CloseHandle(reader);
#else
    reader.close();
#endif
    QVERIFY(startedOver);
    QVERIFY(written);
    QCOMPARE(readFile(body.partPath()), QByteArray("the new body"));
    // Nothing is left of the old body once its reader has gone.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{ QStringLiteral("Tolva.zip.part") });
}

// A server answers for a file changed within the second of its answer with a weak ETag and a
// Last-Modified equal to its Date (Apache does): neither can vouch that the rest of the file is
// the rest of the same file, which may change again within that second under the same date.
// The download then goes on as from a server without a validator: from its first byte.
void tst_Download::weakDateIsNoValidator()
{
    using Fault = MiniHttpServer::Fault;
    const QByteArray date = "Sat, 02 Jan 2027 12:00:00 GMT";
    const QByteArray first = packageBytes(400000);
    QByteArray second = first;
    for (int i = 150000; i < second.size(); ++i)
        second[i] = char(~second[i]);
    const auto served = [&date](const QByteArray &body) {
        MiniHttpServer::Response response = MiniHttpServer::resumable(body);
        response.etag = "W/\"61a80-5fe0c2a0\"";
        response.lastModified = date;
        response.headers.append({ "Date", date });
        response.pieceSize = 50000;
        response.pieceIntervalMs = 25;
        return response;
    };
    MiniHttpServer::Response cut = served(first);
    cut.faults = { Fault::drop(200000) };
    server->setResponse("/fresh/Tolva.zip", cut);
    const int requestsBefore = server->requests().size();

    QTemporaryDir folder;
    DownloadRun run(server->url("/fresh/Tolva.zip").toString(), folder.path());
    QVERIFY(run.finishWithin());
    QCOMPARE(run.failures().size(), 1);
    // The file changes within the same second: the same weak ETag, the same date.
    server->setResponse("/fresh/Tolva.zip", served(second));
    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 1);
    QVERIFY(readFile(folder.filePath(QStringLiteral("Tolva.zip"))) == second);
    const QList<MiniHttpServer::Request> requests = server->requests().mid(requestsBefore);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().range, QByteArray());
}

// Apache itself: a file published a moment ago gets a weak ETag and a Last-Modified equal to
// the answer's Date. A download of it that breaks starts again from its first byte, with no
// If-Range the server would have to refuse; once the file is older than a second its ETag is
// strong, and the next break resumes under it.
void tst_Download::freshFileOnApache()
{
#ifdef Q_OS_WIN
    QSKIP("Apache itself, a program of the build machine, which a test under wine can neither start nor wait for "
          "(weakDateIsNoValidator holds the download to its answers on every system)");
#endif
    QTemporaryDir www;
    QVERIFY(www.isValid());
    // The server's workers read the files as another user.
    QVERIFY(QFile::setPermissions(www.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    ApacheServer apache;
    QVERIFY2(apache.start(www.path()), qPrintable(apache.errorString()));
    const QString served = www.filePath(QStringLiteral("Tolva.zip"));

    // The first answer must come within the file's first second: on a machine too busy for
    // that, the file is published again.
    QByteArray body;
    QDateTime published;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<CuttingProxy> proxy;
    std::unique_ptr<DownloadRun> run;
    for (int publication = 0; publication < 5; ++publication) {
        body = randomBytes(1000000, quint32(publication + 1));
        QVERIFY(writeFile(served, body));
        QFile::setPermissions(served, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        published = QFileInfo(served).lastModified();
        folder = std::make_unique<QTemporaryDir>();
        proxy = std::make_unique<CuttingProxy>(apache.port(), QList<qint64>{ 300000, 300000 });
        QVERIFY(proxy->listen(QHostAddress::LocalHost));
        run = std::make_unique<DownloadRun>(QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(proxy->serverPort()),
                                            folder->path());
        QVERIFY(run->finishWithin());
        QCOMPARE(run->failures().size(), 1);
        if (apache.accessLog().last().contains(QLatin1String(" \"W/")))
            break;
        run.reset();
    }
    QVERIFY2(run, "the server never answered within the file's first second");

    // Older than a second now: the server's ETag is strong from here on.
    while (published.msecsTo(QDateTime::currentDateTime()) < 1500)
        QTest::qWait(50);
    QVERIFY(run->finishWithin());
    QCOMPARE(run->failures().size(), 2);
    QVERIFY(run->finishWithin());
    QCOMPARE(run->finishedCount(), 1);
    QVERIFY(readFile(folder->filePath(QStringLiteral("Tolva.zip"))) == body);

    const QStringList log = apache.accessLog().mid(apache.accessLog().size() - 3);
    QCOMPARE(log.size(), 3);
    const QRegularExpression weak(QStringLiteral("^200 \\d+ \"-\" \"-\" \"W/\\S+\"$"));
    const QRegularExpression whole(QStringLiteral("^200 \\d+ \"-\" \"-\" \"[^W]\\S+\"$"));
    const QRegularExpression resumed(QStringLiteral("^206 \\d+ \"bytes=\\d+-\" (\"[^W]\\S+\") \\1$"));
    QVERIFY2(weak.match(log.at(0)).hasMatch(), qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY2(whole.match(log.at(1)).hasMatch(), qPrintable(log.join(QLatin1Char('\n'))));
    QVERIFY2(resumed.match(log.at(2)).hasMatch(), qPrintable(log.join(QLatin1Char('\n'))));
}

// A worker told to hold the complete body leaves it at Tolva.zip.part, hashed as it was written
// over every kind of resumption, and the earlier Tolva.zip in place until the caller commits.
void tst_Download::heldBodyIsHashedAsWritten_data()
{
    using Fault = MiniHttpServer::Fault;
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("earlierPart"); // left in Tolva.zip.part with a matching record
    QTest::addColumn<QByteArray>("onDisk");      // what the body must end up as
    QTest::addColumn<int>("attempts");

    auto serve = [this](const QString &path, QList<Fault> faults, bool ranges = true) {
        MiniHttpServer::Response response = MiniHttpServer::resumable(package);
        response.pieceSize = 30000;
        response.pieceIntervalMs = 10;
        response.acceptRanges = ranges;
        response.faults = faults;
        server->setResponse(path, response);
        return path;
    };
    const int half = package.size() / 2;
    QTest::newRow("in one go") << serve("/held/whole/Tolva.zip", {}) << QByteArray() << package << 1;
    QTest::newRow("broken twice, resumed") << serve("/held/breaks/Tolva.zip", { Fault::drop(3000), Fault::drop(half) })
                                           << QByteArray() << package << 3;
    QTest::newRow("validator changed: hashed afresh")
            << serve("/held/changed/Tolva.zip", { Fault::changeValidator(half) }) << QByteArray() << package << 2;
    QTest::newRow("Range ignored: hashed afresh")
            << serve("/held/norange/Tolva.zip", { Fault::drop(half) }, false) << QByteArray() << package << 2;
    QTest::newRow("continues an earlier run's body")
            << serve("/held/earlier/Tolva.zip", {}) << package.left(half) << package << 1;
    // The hash is of the file, not of what came over the wire: a body that went wrong on
    // disk before it was continued cannot pass for the package.
    QByteArray damaged = package.left(half);
    damaged[100] = char(damaged[100] ^ 0x01);
    QTest::newRow("continues a damaged earlier body")
            << serve("/held/damaged/Tolva.zip", {}) << damaged << damaged + package.mid(half) << 1;
    QTest::newRow("an earlier run's complete body")
            << serve("/held/complete/Tolva.zip", {}) << package << package << 1;
    QByteArray damagedWhole = package;
    damagedWhole[100] = char(damagedWhole[100] ^ 0x01);
    QTest::newRow("an earlier run's complete, damaged body")
            << serve("/held/completedamaged/Tolva.zip", {}) << damagedWhole << damagedWhole << 1;
}

void tst_Download::heldBodyIsHashedAsWritten()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, earlierPart);
    QFETCH(QByteArray, onDisk);
    QFETCH(int, attempts);

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    const QString url = server->url(path).toString();
    QVERIFY(writeFile(file, "an older package"));
    if (!earlierPart.isEmpty()) {
        ResumeRecord record;
        record.url = QUrl(url).toString(QUrl::FullyEncoded);
        record.etag = MiniHttpServer::resumable(package).etag;
        record.total = package.size();
        QVERIFY(writeFile(file + QStringLiteral(".part"), earlierPart));
        QVERIFY(writeFile(file + QStringLiteral(".resume"), record.toJson()));
    }

    DownloadRun run(url, folder.path());
    run.worker().setHoldCompletedBody(true);
    QCOMPARE(run.worker().partPath(), file + QStringLiteral(".part"));
    for (int attempt = 0; attempt < attempts; ++attempt)
        QVERIFY(run.finishWithin());
    QCOMPARE(run.failures().size(), attempts - 1);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(run.debugLines().mid(run.debugLines().size() - 2), (QStringList{ "Finished", "Download finished." }));

    QCOMPARE(readFile(file), QByteArray("an older package"));
    QCOMPARE(readFile(run.worker().partPath()), onDisk);
    const PackageHasher &hash = run.worker().bodyHash();
    QCOMPARE(hash.bytesHashed(), qint64(onDisk.size()));
    QCOMPARE(hash.result(), PackageHasher::hashFile(run.worker().partPath()));

    QVERIFY(run.worker().commitHeldBody());
    QCOMPARE(readFile(file), onDisk);
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });
}

void tst_Download::discardedBodyStartsOver()
{
    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(writeFile(file, "an older package"));
    server->setResponse("/discarded/Tolva.zip", MiniHttpServer::resumable(package));
    const int requestsBefore = server->requests().size();

    DownloadRun run(server->url("/discarded/Tolva.zip").toString(), folder.path());
    run.worker().setHoldCompletedBody(true);
    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 1);
    run.worker().discardBody();
    QCOMPARE(filesIn(folder.path()), QStringList{ "Tolva.zip" });
    QCOMPARE(readFile(file), QByteArray("an older package"));
    QCOMPARE(run.worker().bodyHash().bytesHashed(), 0);

    // Nothing of the discarded body is continued: the whole file again, hashed afresh.
    QVERIFY(run.finishWithin());
    QCOMPARE(run.finishedCount(), 2);
    const QList<MiniHttpServer::Request> requests = server->requests().mid(requestsBefore);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().range, QByteArray());
    QCOMPARE(run.worker().bodyHash().result(), PackageHasher::hashFile(run.worker().partPath()));
    QCOMPARE(readFile(run.worker().partPath()), package);
}

// A file fetched beside the package leaves no trace in the debug output and the progress.
void tst_Download::quietWorkerSaysNothing()
{
    QTemporaryDir folder;
    server->setResponse("/quiet/Tolva.zip.minisig", MiniHttpServer::ok(package.left(5000)));

    DownloadRun found(server->url("/quiet/Tolva.zip.minisig").toString(), folder.path());
    found.worker().setQuiet(true);
    QVERIFY(found.finishWithin());
    QCOMPARE(found.finishedCount(), 1);
    QCOMPARE(readFile(folder.path() + QStringLiteral("/Tolva.zip.minisig")), package.left(5000));

    DownloadRun missing(server->url("/quiet/missing.minisig").toString(), folder.path());
    missing.worker().setQuiet(true);
    QVERIFY(missing.finishWithin());
    QCOMPARE(missing.failures().size(), 1);
    QCOMPARE(missing.failures().first().httpStatus, 404);

    for (const DownloadRun *run : { &found, &missing }) {
        QCOMPARE(run->debugLines(), QStringList());
        QCOMPARE(run->reports().size(), 0);
    }
    QCOMPARE(found.worker().highestProgress(), 0.0);
}

void tst_Download::bodyOverTheLimitIsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused");

    const int limit = 8192;
    const QByteArray atLimit = package.left(limit);
    const QByteArray over = package.left(limit + 1);
    server->setResponse("/limit/at.minisig", MiniHttpServer::ok(atLimit));
    server->setResponse("/limit/declared.minisig", MiniHttpServer::ok(over));
    server->setResponse("/limit/closedelimited.minisig", MiniHttpServer::ok(over, Framing::CloseDelimited));
    server->setResponse("/limit/chunked.minisig", slowly(MiniHttpServer::ok(package, Framing::Chunked), 40));
    QTest::newRow("exactly the limit") << "/limit/at.minisig" << false;
    QTest::newRow("one byte over, declared") << "/limit/declared.minisig" << true;
    QTest::newRow("one byte over, no length") << "/limit/closedelimited.minisig" << true;
    QTest::newRow("far over, chunked") << "/limit/chunked.minisig" << true;
}

void tst_Download::bodyOverTheLimitIsRefused()
{
    QFETCH(QString, path);
    QFETCH(bool, refused);

    QTemporaryDir folder;
    DownloadRun run(server->url(path).toString(), folder.path());
    run.worker().setMaximumSize(8192);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.finishWithin());

    const QString file = DownloadRun::downloadPath(server->url(path).toString(), folder.path());
    if (!refused) {
        QCOMPARE(run.finishedCount(), 1);
        QCOMPARE(QFileInfo(file).size(), 8192);
        return;
    }
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, DownloadFailure::TooLarge);
    QVERIFY(!run.failures().first().isTransient());
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(QFileInfo(file + QStringLiteral(".part")).size() <= 8192);
    // The transfer is cut off, not waited out.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void tst_Download::trickleIsAStall_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("pieceIntervalMs"); // one byte at a time
    QTest::addColumn<int>("deadlineMs");      // -1: none
    QTest::addColumn<int>("rateFloor");       // bytes a second; 0: none
    QTest::addColumn<QString>("reason");

    // A byte at a time, each well within the stall time-out: the transfer never stops.
    QTest::newRow("a small file past its deadline") << QByteArray(304, 's') << 20 << 1000 << 0
                                                    << "not complete within 1000 ms";
    QTest::newRow("a package far below the rate floor") << packageBytes(100000) << 20 << -1 << 2000
                                                        << "less than 2000 bytes a second";
}

// A server that sends a byte now and then restarts the stall time-out with every byte: a
// small file of bounded size has a deadline, and the package a rate below which it has stalled.
void tst_Download::trickleIsAStall()
{
    QFETCH(QByteArray, body);
    QFETCH(int, pieceIntervalMs);
    QFETCH(int, deadlineMs);
    QFETCH(int, rateFloor);
    QFETCH(QString, reason);

    MiniHttpServer::Response trickle = MiniHttpServer::resumable(body);
    trickle.pieceSize = 1;
    trickle.pieceIntervalMs = pieceIntervalMs;
    server->setResponse("/trickle/Tolva.zip", trickle);
    QTemporaryDir folder;
    DownloadRun run(server->url("/trickle/Tolva.zip").toString(), folder.path());
    TransferLimits limits;
    limits.stallTimeoutMs = 800;
    limits.minimumBytesPerSecond = rateFloor;
    limits.rateWindowMs = 700;
    limits.deadlineMs = deadlineMs;
    run.worker().setTransferLimits(limits);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(run.finishWithin(5000));
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    const DownloadError error = run.failures().first();
    QCOMPARE(error.failure, DownloadFailure::Stalled);
    QVERIFY(error.isTransient());
    QVERIFY2(error.detail.contains(reason), qPrintable(error.detail));
    QVERIFY2(clock.elapsed() >= (deadlineMs < 0 ? limits.rateWindowMs : deadlineMs) - 50,
             qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(tst_Download)
#include "tst_download.moc"
