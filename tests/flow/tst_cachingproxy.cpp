// A whole update through a real caching proxy (Debian's squid, its own rules of freshness)
// that has kept the files of the release before: what the player gets is what the vendor
// publishes now, the package, its signature and its chunk index alike.

#include "flowundertest.h"
#include "gamefolder.h"
#include "../install/installfixture.h"
#include "messagecapture.h"
#include "minisigntool.h"
#include "nginxserver.h"
#include "proxyenvironment.h"
#include "squidproxy.h"

#include "log/supportlog.h"
#include "publish/publisher.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/time.h>
#endif

namespace {

const QString Host = QStringLiteral("packages.tolva.test");
const QStringList Published{ "Tolva.zip", "Tolva.zip.minisig", "Tolva.zip.index", "Tolva.zip.index.minisig" };
constexpr qint64 FirstRelease = 1767225600; // signing times
constexpr qint64 SecondRelease = FirstRelease + 86400;

// Released days ago: a cache keeps such files fresh by their age alone, a fifth of it.
bool ageFiles(const QString &folder)
{
#ifdef Q_OS_UNIX
    const qint64 fiveDaysAgo = QDateTime::currentSecsSinceEpoch() - 5 * 86400;
    const struct timeval times[2] = { { time_t(fiveDaysAgo), 0 }, { time_t(fiveDaysAgo), 0 } };
    for (const QString &name : Published) {
        if (::utimes(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), times) != 0)
            return false;
    }
    return true;
#else
    Q_UNUSED(folder)
    return false;
#endif
}

bool copyRelease(const QString &from, const QString &to)
{
    for (const QString &name : Published) {
        QFile::remove(to + QLatin1Char('/') + name);
        if (!QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

} // namespace

class tst_CachingProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updateGetsTheReleaseOfNow_data();
    void updateGetsTheReleaseOfNow();

private:
    bool publish(const QString &folder, const QString &out, qint64 signedAt);
    // What earlier players' fetches left in the cache: plain requests, as a browser makes them.
    bool warmCache(const SquidProxy &proxy, const QString &urlBase);

    QTemporaryDir work;
    std::optional<MinisignTool::KeyPair> vendorKey;
    QString firstRelease;  // the published files of each
    QString secondRelease;
    QString firstGame;     // the installation each release holds
    QString secondGame;
    GameFolder::Shape shape;
};

void tst_CachingProxy::initTestCase()
{
    QVERIFY(work.isValid());
    QVERIFY2(!SquidProxy::program().isEmpty(), "squid is not installed (scripts/install-deps)");
    QVERIFY2(!NginxServer::program().isEmpty(), "nginx is not installed (scripts/install-deps)");
    QVERIFY(MinisignTool::available());
    vendorKey = MinisignTool::generateKeyPair(work.path(), QStringLiteral("vendor"));
    QVERIFY2(vendorKey, qPrintable(MinisignTool::lastError()));

    shape.assetSize = 2 * 1024 * 1024;
    shape.smallFiles = 12;
    firstGame = work.filePath("game1");
    secondGame = work.filePath("game2");
    firstRelease = work.filePath("release1");
    secondRelease = work.filePath("release2");
    QVERIFY(GameFolder::writeFirstVersion(firstGame, shape));
    QVERIFY(publish(firstGame, firstRelease, FirstRelease));
    QVERIFY(QDir().mkpath(secondGame));
    for (const auto &entry : readTree(firstGame).toStdMap())
        QVERIFY(writeFile(secondGame + QLatin1Char('/') + entry.first, entry.second));
    QVERIFY(GameFolder::makeNextVersion(secondGame, shape));
    QVERIFY(publish(secondGame, secondRelease, SecondRelease));
}

bool tst_CachingProxy::publish(const QString &folder, const QString &out, qint64 signedAt)
{
    Publisher::Options options;
    options.folder = folder;
    options.outFolder = out;
    options.secretKeyFile = vendorKey->secretKeyFile;
    options.clock = [signedAt] { return signedAt; };
    Publisher publisher(options);
    const bool published = publisher.run() == Publisher::Status::Published;
    if (!published)
        qWarning() << publisher.errorString();
    return published;
}

bool tst_CachingProxy::warmCache(const SquidProxy &proxy, const QString &urlBase)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    for (const QString &name : Published) {
        QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(urlBase + name)));
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError)
            return false;
    }
    return true;
}

void tst_CachingProxy::updateGetsTheReleaseOfNow_data()
{
    QTest::addColumn<qint64>("maximumObjectSize");
    // The package, its signature and its index all kept: the release before would install again.
    QTest::newRow("a cache that keeps the package") << qint64(64 * 1024 * 1024);
    // Only the small files kept: the new package would meet the old signature and index.
    QTest::newRow("a cache that keeps only small files") << qint64(256 * 1024);
}

void tst_CachingProxy::updateGetsTheReleaseOfNow()
{
    QFETCH(qint64, maximumObjectSize);

    QTemporaryDir served;
    QTemporaryDir sandbox;
    QVERIFY(served.isValid() && sandbox.isValid());
    QVERIFY(copyRelease(firstRelease, served.path()));
    QVERIFY(ageFiles(served.path()));
    NginxServer nginx;
    QVERIFY2(nginx.start(served.path()), qPrintable(nginx.errorString()));
    SquidProxy proxy;
    proxy.addHost(Host);
    proxy.setMaximumObjectSize(maximumObjectSize);
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));

    const ProxyEnvironment throughProxy(proxy.proxyUrl());

    const QString urlBase = QStringLiteral("http://%1:%2/").arg(Host).arg(nginx.port());
    UpdateSettings settings = sandboxedSettings(sandbox.path(), urlBase + QStringLiteral("Tolva.zip"));
    settings.publicKey = QString::fromLatin1(vendorKey->publicKeyLine);
    MessageCapture capture;

    // The first release, installed through the proxy; other players' fetches keep its files.
    {
        FlowUnderTest first(settings);
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(first.finished.count() + first.failed.count(), 1, 30000);
        QCOMPARE(first.failed.count(), 0);
    }
    const int linesBeforeWarming = proxy.accessLog().size();
    QVERIFY(warmCache(proxy, urlBase));
    // Squid logs a request once it has ended, a moment after its answer.
    QTRY_VERIFY(proxy.accessLog().size() >= linesBeforeWarming + Published.size());
    const int linesBefore = proxy.accessLog().size();

    // The vendor publishes the next release.
    QVERIFY(copyRelease(secondRelease, served.path()));

    FlowUnderTest second(settings);
    {
        SupportLog log(settings.tempFolder);
        second.start();
        QTRY_COMPARE_WITH_TIMEOUT(second.finished.count() + second.failed.count(), 1, 30000);
    }
    QCOMPARE(second.failed.count(), 0);
    FileTree installed = installedTree(settings.installFolder);
    QCOMPARE(installed.take(QStringLiteral(".package-timestamp")).trimmed(), QByteArray::number(SecondRelease));
    QVERIFY(installed == readTree(secondGame));

    // Every request of the update went to the vendor's server, none was answered from what
    // the cache kept; the new index was used.
    QTRY_COMPARE(proxy.accessLog().mid(linesBefore).filter(QStringLiteral("/Tolva.zip.minisig ")).size(), 1);
    QStringList requests;
    for (const QString &line : proxy.accessLog().mid(linesBefore)) {
        // A connection that the network layer opened ahead for a request that another one
        // then carried, closed unused: no request went through the cache on it.
        if (!line.contains(QLatin1String("error:transaction-end-before-headers")))
            requests.append(line);
    }
    for (const QString &line : requests) {
        // A connection the network layer opened ahead and closed unused carried no request.
        if (line.contains(QLatin1String(" error:transaction-end-before-headers ")))
            continue;
        QVERIFY2(line.contains(QLatin1String("\"no-cache\" \"no-cache\"")), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("HIT")) && !line.startsWith(QLatin1String("TCP_REFRESH_UNMODIFIED")),
                 qPrintable(line));
    }
    QVERIFY2(requests.filter(QStringLiteral("/Tolva.zip.index ")).size() == 1, qPrintable(requests.join('\n')));
    const QString supportLog = QString::fromUtf8(readFile(settings.tempFolder + QLatin1Char('/') + SupportLog::fileName()));
    QVERIFY2(!supportLog.contains(QLatin1String("the chunk index is not used")), qPrintable(supportLog));
    QVERIFY2(supportLog.contains(QLatin1String("package signature: proven")), qPrintable(supportLog));
    QVERIFY2(!supportLog.contains(QLatin1String("signature is fetched once more")), qPrintable(supportLog));
}

QTEST_GUILESS_MAIN(tst_CachingProxy)
#include "tst_cachingproxy.moc"
