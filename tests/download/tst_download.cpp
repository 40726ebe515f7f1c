#include "downloadrun.h"
#include "minihttpserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using Framing = MiniHttpServer::Framing;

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

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
    void failureRemovesFile_data();
    void failureRemovesFile();
    void fileNameFromUrl_data();
    void fileNameFromUrl();
    void emptyFolderBecomesProgramTmp();
    void missingFolderIsCreated();
    void unopenableFileStopsSilently();
    void invalidUrlStopsSilently();
    void linkAtDownloadPathIsNotFollowed_data();
    void linkAtDownloadPathIsNotFollowed();
    void failedWriteFailsTheDownload();

private:
    std::unique_ptr<MiniHttpServer> server;
    QTemporaryDir scratch;
    QByteArray package = packageBytes(300000);
};

void tst_Download::initTestCase()
{
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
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
    const double highestBefore = Download::highestProgress();

    DownloadRun run(server->url(path).toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(distinctHops(server->requestedPaths().mid(requestsBefore)), requests);
    QCOMPARE(run.finishedCount(), 1);
    QCOMPARE(readFile(file), body);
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
        QCOMPARE(report.progress, qMax(highestBefore, ratioSoFar));
    }
    if (!reports.isEmpty())
        QCOMPARE(reports.last().bytesRead, qlonglong(body.size()));
    if (lengthDeclared)
        QCOMPARE(reports.last().progress, 100.0);
    else
        QCOMPARE(Download::highestProgress(), highestBefore);
}

void tst_Download::failureRemovesFile_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("olderFile");

    const QByteArray errorPage = "<html><body>No such package</body></html>";
    server->setResponse("/missing/Tolva.zip", MiniHttpServer::status(404, errorPage));
    MiniHttpServer::Response failing = MiniHttpServer::status(500, packageBytes(50000));
    failing.framing = Framing::Chunked;
    server->setResponse("/failing/Tolva.zip", failing);
    MiniHttpServer::Response cut = slowly(MiniHttpServer::ok(package), 4);
    cut.dropAfter = package.size() / 2;
    server->setResponse("/cut/Tolva.zip", cut);
    cut.framing = Framing::Chunked;
    server->setResponse("/cutchunked/Tolva.zip", cut);
    server->setResponse("/loop/Tolva.zip", MiniHttpServer::redirect(302, "/loop/Tolva.zip"));
    server->setResponse("/nowhere/Tolva.zip", MiniHttpServer::status(302, "no Location"));

    MiniHttpServer closed;
    const QString refused = closed.url("/Tolva.zip").toString();
    closed.close();

    const QList<QPair<const char *, QString>> failures{
        { "404", server->url("/missing/Tolva.zip").toString() },
        { "500, chunked body", server->url("/failing/Tolva.zip").toString() },
        { "dropped mid-body", server->url("/cut/Tolva.zip").toString() },
        { "dropped mid-body, chunked", server->url("/cutchunked/Tolva.zip").toString() },
        { "endless redirects", server->url("/loop/Tolva.zip").toString() },
        { "redirect without target", server->url("/nowhere/Tolva.zip").toString() },
        { "connection refused", refused },
    };
    for (const auto &failure : failures) {
        QTest::addRow("%s", failure.first) << failure.second << false;
        QTest::addRow("%s, older file", failure.first) << failure.second << true;
    }
}

void tst_Download::failureRemovesFile()
{
    QFETCH(QString, url);
    QFETCH(bool, olderFile);

    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    if (olderFile)
        QVERIFY(writeFile(file, "an older package"));

    DownloadRun run(url, folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 0);
    QVERIFY(!QFileInfo::exists(file));
    QCOMPARE(run.debugLines(), QStringList{ "Finished" });
    // Nothing the window would take for a complete download.
    for (const DownloadRun::Report &report : run.reports()) {
        if (report.totalBytes == -1)
            QCOMPARE(report.progress, -1.0);
        else
            QVERIFY(report.bytesRead < report.totalBytes);
    }
    if (url.contains("/missing/") || url.contains("/failing/"))
        QVERIFY(run.reports().isEmpty());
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

void tst_Download::unopenableFileStopsSilently()
{
    QTemporaryDir folder;
    const QString blocker = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(QDir().mkpath(blocker + QStringLiteral("/inside")));
    server->setResponse("/blocked/Tolva.zip", MiniHttpServer::ok(package));
    const int requestsBefore = server->requestedPaths().size();

    DownloadRun run(server->url("/blocked/Tolva.zip").toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(server->requestedPaths().size(), requestsBefore);
    QCOMPARE(run.finishedCount(), 0);
    QVERIFY(run.reports().isEmpty());
    QVERIFY(run.debugLines().isEmpty());
    QVERIFY(QFileInfo(blocker + QStringLiteral("/inside")).isDir());
}

void tst_Download::invalidUrlStopsSilently()
{
    QTemporaryDir folder;
    const int requestsBefore = server->requestedPaths().size();

    DownloadRun run(QString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(server->requestedPaths().size(), requestsBefore);
    QCOMPARE(run.finishedCount(), 0);
    QVERIFY(run.reports().isEmpty());
    QVERIFY(run.debugLines().isEmpty());
    QVERIFY(QDir(folder.path()).isEmpty());
}

void tst_Download::linkAtDownloadPathIsNotFollowed_data()
{
    QTest::addColumn<bool>("targetExists");

    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

void tst_Download::linkAtDownloadPathIsNotFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("Symbolic links need privileges on Windows");
#endif
    QFETCH(bool, targetExists);

    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + QStringLiteral("/precious");
    if (targetExists)
        QVERIFY(writeFile(target, "someone else's data"));
    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    QVERIFY(QFile::link(target, file));
    server->setResponse("/linked/Tolva.zip", MiniHttpServer::ok(package));

    DownloadRun run(server->url("/linked/Tolva.zip").toString(), folder.path());
    QVERIFY(run.finishWithin());

    QCOMPARE(run.finishedCount(), 1);
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(readFile(file), package);
    if (targetExists)
        QCOMPARE(readFile(target), QByteArray("someone else's data"));
    else
        QVERIFY(!QFileInfo::exists(target));
}

#ifdef Q_OS_UNIX
// Lowers the largest file this process may write, as a full disk would; restored on destruction.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
    bool isActive() const { return active; }

private:
    rlimit saved {};
    bool active = false;
};
#endif

void tst_Download::failedWriteFailsTheDownload()
{
#ifndef Q_OS_UNIX
    QSKIP("Needs a file size limit to make writes fail");
#else
    QTemporaryDir folder;
    server->setResponse("/full/Tolva.zip", slowly(MiniHttpServer::ok(package), 6));

    std::unique_ptr<DownloadRun> run;
    {
        FileSizeLimit limit(package.size() / 3);
        QVERIFY(limit.isActive());
        run = std::make_unique<DownloadRun>(server->url("/full/Tolva.zip").toString(), folder.path());
        QVERIFY(run->finishWithin());
    }

    QCOMPARE(run->finishedCount(), 0);
    QCOMPARE(run->debugLines(), QStringList { QStringLiteral("Finished") });
    QVERIFY(!QFileInfo::exists(folder.path() + QStringLiteral("/Tolva.zip")));
#endif
}

QTEST_GUILESS_MAIN(tst_Download)
#include "tst_download.moc"
