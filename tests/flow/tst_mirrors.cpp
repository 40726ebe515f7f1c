// The update from several package URLs, the same release on each: a mirror that is down, one
// that stalls, one that answers with a web page, one whose package is not the release (half
// synced), one that still has the previous release; the update ends with the release, byte for
// byte, from the mirrors that have it, and says which one served.
#include "flow/updateflow.h"
#include "log/supportlog.h"

#include "../install/installfixture.h"
#include "closedport.h"
#include "flowundertest.h"
#include "messagecapture.h"
#include "minihttpserver.h"
#include "nginxserver.h"
#include "minisigntool.h"
#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const FileTree release = withPrograms({ { QStringLiteral("data/readme.txt"), QByteArray("version 2\n").repeated(3000) } });
const FileTree previousRelease = withPrograms({ { QStringLiteral("data/readme.txt"), QByteArray("version 1\n").repeated(2000) } });
const FileTree previousInstallation = {
    { QStringLiteral("TolvaServer1.exe"), "old server" },
    { QStringLiteral("data/saves/slot1.sav"), "saved game" },
};
const qint64 SignedAt = 1767225600;

QString timestampComment(qint64 timestamp)
{
    return QStringLiteral("timestamp:%1\tfile:Tolva.zip\thashed").arg(timestamp);
}

MiniHttpServer::Response webPage()
{
    MiniHttpServer::Response page = MiniHttpServer::ok("<html><body>This site is suspended</body></html>");
    page.headers.append(MiniHttpServer::Header("Content-Type", "text/html; charset=utf-8"));
    return page;
}

// Headers, then nothing: the connection stays open.
MiniHttpServer::Response stalling(const QByteArray &body)
{
    MiniHttpServer::Response response = MiniHttpServer::resumable(body);
    response.faults = { MiniHttpServer::Fault::stall(0), MiniHttpServer::Fault::stall(0), MiniHttpServer::Fault::stall(0),
                        MiniHttpServer::Fault::stall(0), MiniHttpServer::Fault::stall(0), MiniHttpServer::Fault::stall(0) };
    return response;
}

} // namespace

class tst_Mirrors : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theUpdateFindsAMirrorThatServes();
    void webPagesEverywhereAreNoPackage();
    void aMirrorOfAnotherPackageIsLeftForTheNext();
    void aStaleMirrorIsAskedLast();
    void realMirrorsOfWhichOneServesTheRelease();

private:
    void makeFlow(const QStringList &urls, bool signedBuild);
    void verifyInstalled(const QByteArray &packageBytes);
    QString url(const QString &path) const { return server->url(path).toString(); }

    QTemporaryDir keys;
    MinisignTool::KeyPair vendorKey;
    QByteArray releaseBytes;
    QByteArray previousBytes;
    QByteArray releaseSignature;
    QByteArray previousSignature;

    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<MiniHttpServer> server;
    std::unique_ptr<MessageCapture> log;
    std::unique_ptr<ClosedPort> down;
    UpdateSettings settings;
    std::unique_ptr<FlowUnderTest> flow;
    std::unique_ptr<QSignalSpy> serving;
};

void tst_Mirrors::initTestCase()
{
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
    QVERIFY(keys.isValid());
    const auto vendor = MinisignTool::generateKeyPair(keys.path(), QStringLiteral("vendor"));
    QVERIFY2(vendor, qPrintable(MinisignTool::lastError()));
    vendorKey = *vendor;
    const QString path = keys.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writePackage(path, release));
    releaseBytes = readFile(path);
    const auto signature = MinisignTool::sign(vendorKey, path, MinisignTool::Form::Prehashed, timestampComment(SignedAt));
    QVERIFY(writePackage(path, previousRelease));
    previousBytes = readFile(path);
    const auto earlier = MinisignTool::sign(vendorKey, path, MinisignTool::Form::Prehashed, timestampComment(SignedAt - 86400));
    QVERIFY2(signature && earlier, qPrintable(MinisignTool::lastError()));
    releaseSignature = *signature;
    previousSignature = *earlier;
    QVERIFY(releaseBytes.size() != previousBytes.size());
}

void tst_Mirrors::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<MiniHttpServer>();
    QVERIFY(server->isListening());
    down = std::make_unique<ClosedPort>();
    QVERIFY(down->port() != 0);
    log = std::make_unique<MessageCapture>();
}

void tst_Mirrors::cleanup()
{
    serving.reset();
    flow.reset();
    server.reset();
    log.reset();
    sandbox.reset();
}

void tst_Mirrors::makeFlow(const QStringList &urls, bool signedBuild)
{
    settings = sandboxedSettings(sandbox->path(), urls.first());
    settings.packageUrls = urls;
    settings.stallTimeoutMs = 1000;
    settings.retryDelaysMs = { 10, 10 };
    if (signedBuild)
        settings.publicKey = QString::fromLatin1(vendorKey.publicKeyLine);
    QVERIFY(writeTree(settings.installFolder, previousInstallation));
    flow = std::make_unique<FlowUnderTest>(settings);
    serving = std::make_unique<QSignalSpy>(flow.get(), &UpdateFlow::mirrorServing);
}

void tst_Mirrors::verifyInstalled(const QByteArray &packageBytes)
{
    QTRY_VERIFY2_WITH_TIMEOUT(flow->finished.count() == 1, qPrintable(log->debugLines().join('\n')), 30000);
    QCOMPARE(flow->failed.count(), 0);
    FileTree installed = installedTree(settings.installFolder);
    installed.remove(QStringLiteral(".package-timestamp"));
    QCOMPARE(installed, release);
    QCOMPARE(readFile(settings.tempFolder + QStringLiteral("/Tolva.zip")), packageBytes);
    QCOMPARE(readTree(settings.tempFolder + QStringLiteral("/Tolva")), previousInstallation);
    QCOMPARE(QDir(settings.tempFolder).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot),
             (QStringList{ "Tolva", "Tolva.zip" }));
}

// Down (nothing listens), stalling (headers, then nothing), a web page where the package should
// be: each gives way to the next within the same try, and the last one serves.
void tst_Mirrors::theUpdateFindsAMirrorThatServes()
{
    server->setResponse("/stalling/Tolva.zip", stalling(releaseBytes));
    server->setResponse("/page/Tolva.zip", webPage());
    server->setResponse("/good/Tolva.zip", MiniHttpServer::resumable(releaseBytes));
    const QString closed = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(down->port());
    makeFlow({ closed, url("/stalling/Tolva.zip"), url("/page/Tolva.zip"), url("/good/Tolva.zip") }, false);

    QString supportText;
    {
        SupportLog supportLog(sandbox->path());
        flow->start();
        verifyInstalled(releaseBytes);
        supportText = QString::fromUtf8(readFile(supportLog.filePath()));
    }
    // No try was lost to the mirrors that could not serve.
    QCOMPARE(flow->pending.count(), 0);
    QVERIFY(!serving->isEmpty());
    QCOMPARE(serving->last().at(0).toInt(), 4);
    QCOMPARE(serving->last().at(1).toInt(), 4);
    // The page was not taken for the package: the installation never saw it.
    QCOMPARE(flow->unpackFailed.count(), 0);
    // The support log says why each one gave way, and which one served.
    QVERIFY2(supportText.count(QLatin1String(" - next: ")) == 3, qPrintable(supportText));
    QVERIFY2(supportText.contains(QLatin1String("failed: a web page (text/html; charset=utf-8), not the package")),
             qPrintable(supportText));
    QVERIFY2(supportText.contains(QLatin1String("the package comes from package URL 4 of 4")), qPrintable(supportText));
    // The chunk index, asked once more after the download, is asked of the mirror that served.
    const QList<MiniHttpServer::Request> indexRequests = server->indexRequests();
    QVERIFY2(!indexRequests.isEmpty() && indexRequests.last().path == QStringLiteral("/good/Tolva.zip.index"),
             qPrintable(supportText));
}

// Every mirror answers with a web page: none of them is taken for the package, the installation
// stays as it was, and the failure says what the servers sent.
void tst_Mirrors::webPagesEverywhereAreNoPackage()
{
    server->setResponse("/one/Tolva.zip", webPage());
    server->setResponse("/two/Tolva.zip", webPage());
    makeFlow({ url("/one/Tolva.zip"), url("/two/Tolva.zip") }, false);

    flow->start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->failed.count(), 1, 30000);
    QCOMPARE(flow->finished.count(), 0);
    QCOMPARE(flow->failed.first().first().value<UpdateFailure>().reason, UpdateFailure::Reason::NotThePackage);
    QCOMPARE(installedTree(settings.installFolder), previousInstallation);
    QVERIFY(!QFileInfo::exists(settings.tempFolder + QStringLiteral("/Tolva.zip")));
}

// A mirror whose signature is the release's, but whose package is another (half synced): the
// survey cannot tell, the check can. Its package is refused and the next mirror's is proven.
void tst_Mirrors::aMirrorOfAnotherPackageIsLeftForTheNext()
{
    server->setResponse("/stalling/Tolva.zip", stalling(releaseBytes));
    server->setResponse("/stalling/Tolva.zip.minisig", stalling(releaseSignature));
    server->setResponse("/half/Tolva.zip", MiniHttpServer::resumable(previousBytes));
    server->setResponse("/half/Tolva.zip.minisig", MiniHttpServer::ok(releaseSignature));
    server->setResponse("/page/Tolva.zip", webPage());
    server->setResponse("/page/Tolva.zip.minisig", webPage());
    server->setResponse("/good/Tolva.zip", MiniHttpServer::resumable(releaseBytes));
    server->setResponse("/good/Tolva.zip.minisig", MiniHttpServer::ok(releaseSignature));
    const QString closed = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(down->port());
    makeFlow({ closed, url("/stalling/Tolva.zip"), url("/half/Tolva.zip"), url("/page/Tolva.zip"), url("/good/Tolva.zip") },
             true);

    flow->start();
    verifyInstalled(releaseBytes);
    QCOMPARE(readFile(settings.installFolder + QStringLiteral("/.package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(serving->last().at(0).toInt(), 5);
    // The half-synced mirror's package was fetched, and refused.
    QVERIFY(server->requestedPaths().contains(QStringLiteral("/half/Tolva.zip")));
    QVERIFY2(log->debugLines().filter(QStringLiteral("Package signature: bad signature")).size() >= 1,
             qPrintable(log->debugLines().join('\n')));
}

// One mirror still has the previous release, validly signed a day earlier, and comes first in
// the build's list: the mirrors' signatures tell which has the newest, and that one serves.
void tst_Mirrors::aStaleMirrorIsAskedLast()
{
    server->setResponse("/stale/Tolva.zip", MiniHttpServer::resumable(previousBytes));
    server->setResponse("/stale/Tolva.zip.minisig", MiniHttpServer::ok(previousSignature));
    server->setResponse("/good/Tolva.zip", MiniHttpServer::resumable(releaseBytes));
    server->setResponse("/good/Tolva.zip.minisig", MiniHttpServer::ok(releaseSignature));
    makeFlow({ url("/stale/Tolva.zip"), url("/good/Tolva.zip") }, true);

    flow->start();
    verifyInstalled(releaseBytes);
    QCOMPARE(readFile(settings.installFolder + QStringLiteral("/.package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QVERIFY(!server->requestedPaths().contains(QStringLiteral("/stale/Tolva.zip")));
    QCOMPARE(serving->last().at(0).toInt(), 2);
    // The debug lines of any signed update that succeeds.
    QCOMPARE(log->debugLines(), (QStringList{ "Finished", "Download finished.", "true", "true", "Zip ret:  0" }));
}

// The same against nginx, for what a real host sends: one mirror down, one that answers the
// package with a web page (a host that intercepts large files; its signature is the release's),
// one with another package under the release's signature (half synced), the good one last in
// the build's list. The page is never taken for the package, the half-synced one's package is
// refused, the good one's proven.
void tst_Mirrors::realMirrorsOfWhichOneServesTheRelease()
{
#ifdef Q_OS_WIN
    QSKIP("nginx itself is tested on Linux; under wine the in-process cases hold the same");
#endif
    QTemporaryDir www;
    QVERIFY(www.isValid());
    const auto put = [&](const QString &path, const QByteArray &bytes) {
        QVERIFY(QDir(www.path()).mkpath(QFileInfo(path).path()));
        QFile file(www.filePath(path));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    };
    const QByteArray page = "<!DOCTYPE html><html><body>This account is suspended</body></html>\n";
    put(QStringLiteral("page/Tolva.zip"), page);
    put(QStringLiteral("page/Tolva.zip.minisig"), releaseSignature);
    put(QStringLiteral("half/Tolva.zip"), previousBytes);
    put(QStringLiteral("half/Tolva.zip.minisig"), releaseSignature);
    put(QStringLiteral("good/Tolva.zip"), releaseBytes);
    put(QStringLiteral("good/Tolva.zip.minisig"), releaseSignature);
    NginxServer nginx;
    nginx.setServerDirectives(QStringLiteral("location /page/ { default_type \"text/html; charset=utf-8\"; }"));
    QVERIFY2(nginx.start(www.path()), qPrintable(nginx.errorString()));
    const QString closed = QStringLiteral("http://127.0.0.1:%1/Tolva.zip").arg(down->port());
    makeFlow({ closed, nginx.url("/page/Tolva.zip"), nginx.url("/half/Tolva.zip"), nginx.url("/good/Tolva.zip") },
             true);

    flow->start();
    verifyInstalled(releaseBytes);
    QCOMPARE(readFile(settings.installFolder + QStringLiteral("/.package-timestamp")).trimmed(), QByteArray::number(SignedAt));
    QCOMPARE(serving->last().at(0).toInt(), 4);
    const QStringList served = nginx.accessLog();
    const QString servedText = served.join('\n');
    // The page was asked for and given up at once; the half-synced package came whole and was
    // refused.
    QVERIFY2(!served.filter(QRegularExpression(QStringLiteral("^200 \\d+ \"-\" /page/Tolva.zip$"))).isEmpty(), qPrintable(servedText));
    QVERIFY2(served.filter(QRegularExpression(QStringLiteral("^200 %1 \"-\" /half/Tolva.zip$").arg(previousBytes.size()))).size() == 1,
             qPrintable(servedText));
    QVERIFY2(served.filter(QRegularExpression(QStringLiteral("^200 %1 \"-\" /good/Tolva.zip$").arg(releaseBytes.size()))).size() == 1,
             qPrintable(servedText));
    QCOMPARE(log->debugLines().filter(QStringLiteral("Package signature: bad signature")).size(), 1);
}

QTEST_GUILESS_MAIN(tst_Mirrors)
#include "tst_mirrors.moc"
