#include "download/incremental/incrementaldownload.h"
#include "download/incremental/rangefetcher.h"
#include "log/supportlog.h"
#include "lighttpdserver.h"
#include "nginxserver.h"
#include "packagefixture.h"
#include "testcertificates.h"
#include "workerthread.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

// The update from the previous package from real hosts, by how they answer requests for
// ranges: nginx (a multipart body of every range asked), lighttpd (of the first 10 only),
// and nginx with max_ranges 1 over TLS (one range a request, HTTP/2 offered in the handshake).
// Each update ends with the server's package, byte for byte.
using namespace PackageFixture;

namespace {

enum class Host { Nginx, Lighttpd, NginxSingleRangeOverHttp2, NginxSingleRangeOverTlsWithoutHttp2, NginxOverTls };

// Small entries changed all over the package: more ranges than lighttpd serves in an answer.
// With large ones, every other changed entry is larger than a range HTTP/2 is offered for.
PackageFiles changedEverywhere(const PackageFiles &files, int every, bool large = false)
{
    PackageFiles changed = files;
    for (int i = 0; i < changed.size(); i += every) {
        const bool isLarge = large && (i / every) % 2 == 1;
        changed[i].content = randomBytes(isLarge ? 40000 + 100 * i : 3000 + 50 * i, 900 + i);
    }
    return changed;
}

// The requests for the package's ranges (its end first) in the server's access log, each as
// its Range header; the one for the chunk index, which these servers do not have, is left out.
QStringList rangeRequests(const QStringList &accessLog)
{
    static const QRegularExpression range(QStringLiteral("\"(bytes=[^\"]+)\""));
    QStringList ranges;
    for (const QString &line : accessLog) {
        const QRegularExpressionMatch match = range.match(line);
        if (match.hasMatch())
            ranges.append(match.captured(1));
    }
    return ranges;
}

int rangeCount(const QString &header)
{
    return header.count(QLatin1Char(',')) + 1;
}

struct SingleRangeRequest
{
    qint64 length;
    bool overHttp2;
};

// The requests for one range of the package in nginx's log of protocols, the package's end
// left out.
QVector<SingleRangeRequest> singleRangeRequests(const QStringList &protocolLog)
{
    static const QRegularExpression line(QStringLiteral("^(\\S+) \"bytes=(\\d+)-(\\d+)\" "));
    QVector<SingleRangeRequest> requests;
    for (const QString &entry : protocolLog) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            requests.append({ match.captured(3).toLongLong() - match.captured(2).toLongLong() + 1,
                              match.captured(1) == QLatin1String("HTTP/2.0") });
    }
    return requests;
}

} // namespace

Q_DECLARE_METATYPE(Host)

class tst_RangeHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void update_data();
    void update();

private:
    QTemporaryDir scratch;
    PackageFiles files = mixedFiles(90, 31);
    QByteArray previous;
    QByteArray next;
    QByteArray nextWithLargeEntries;
    int changedEntries = 0;
};

void tst_RangeHosts::initTestCase()
{
    qRegisterMetaType<DownloadError>();
    // Under wine, where no Linux server can be started (nor the packages made).
    if (NginxServer::program().isEmpty() || LighttpdServer::program().isEmpty())
        QSKIP("nginx and lighttpd are needed");
    previous = makePackage(files);
    next = makePackage(changedEverywhere(files, 3));
    nextWithLargeEntries = makePackage(changedEverywhere(files, 3, true));
    changedEntries = (files.size() + 2) / 3;
    QVERIFY2(!previous.isEmpty() && !next.isEmpty(), "Info-ZIP's zip is needed");
}

void tst_RangeHosts::update_data()
{
    QTest::addColumn<Host>("host");
    QTest::addColumn<bool>("largeEntries");

    QTest::newRow("nginx") << Host::Nginx << false;
    QTest::newRow("lighttpd, 10 parts an answer") << Host::Lighttpd << false;
    QTest::newRow("nginx over TLS, several ranges a request") << Host::NginxOverTls << false;
    QTest::newRow("nginx over TLS with HTTP/2, one range a request") << Host::NginxSingleRangeOverHttp2 << false;
    QTest::newRow("nginx over TLS with HTTP/2, one range a request, large entries too")
            << Host::NginxSingleRangeOverHttp2 << true;
    QTest::newRow("nginx over TLS without HTTP/2, one range a request, large entries too")
            << Host::NginxSingleRangeOverTlsWithoutHttp2 << true;
}

void tst_RangeHosts::update()
{
    QFETCH(Host, host);
    QFETCH(bool, largeEntries);
    const QByteArray &next = largeEntries ? nextWithLargeEntries : this->next;
    const bool singleRange = host == Host::NginxSingleRangeOverHttp2 || host == Host::NginxSingleRangeOverTlsWithoutHttp2;
    const bool tls = host == Host::NginxOverTls || singleRange;
    if (tls && !QSslSocket::supportsSsl())
        QSKIP("No TLS support in the network layer");
    if (tls && !TestCertificates::available())
        QSKIP("The openssl tool is not installed");

    QTemporaryDir www;
    QVERIFY(writeFile(www.filePath(QStringLiteral("Tolva.zip")), next));
    QTemporaryDir certificates;
    TestCertificates made(certificates.path());
    if (tls) {
        QVERIFY2(made.makeAuthority(QStringLiteral("ca"))
                         && made.makeServer(QStringLiteral("server"), QStringLiteral("ca"), { QStringLiteral("IP:127.0.0.1") }),
                 qPrintable(made.errorString()));
    }

    NginxServer nginx;
    LighttpdServer lighttpd;
    QString url;
    if (host == Host::Lighttpd) {
        QVERIFY2(lighttpd.start(www.path()), qPrintable(lighttpd.errorString()));
        url = lighttpd.url(QStringLiteral("/Tolva.zip"));
    } else {
        if (singleRange)
            nginx.setServerDirectives(QStringLiteral("max_ranges 1;"));
        if (tls)
            nginx.setTls(made.pemPath(QStringLiteral("server")), certificates.filePath(QStringLiteral("server.key")),
                         host == Host::NginxSingleRangeOverTlsWithoutHttp2 ? NginxServer::Http2::NotOffered
                                                                          : NginxServer::Http2::Offered);
        QVERIFY2(nginx.start(www.path()), qPrintable(nginx.errorString()));
        url = tls ? nginx.httpsUrl(QStringLiteral("/Tolva.zip")) : nginx.url(QStringLiteral("/Tolva.zip"));
    }

    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, previous));
    IncrementalDownload worker(url, folder.path());
    if (tls)
        worker.setTlsTrust(TlsTrust::pinned({ made.certificate(QStringLiteral("ca")) }));
    QSignalSpy finished(&worker, &IncrementalDownload::signalFinished);
    QTemporaryDir logFolder;
    {
        SupportLog supportLog(logFolder.path());
        QVERIFY(runToEnd(worker));
    }
    const QString supportLines = QString::fromUtf8(readFile(logFolder.filePath(SupportLog::fileName())));
    QVERIFY2(finished.size() == 1, qPrintable(worker.fallBackReason() + QLatin1Char('\n') + supportLines));
    QCOMPARE(readFile(package), next);
    // No header of an unchanged entry was fetched, on any host.
    QVERIFY2(worker.headersPredicted() >= files.size() - changedEntries - 10,
             qPrintable(QString::number(worker.headersPredicted())));

    // lighttpd writes its log out when it stops.
    lighttpd.stop();
    nginx.stop();
    const QStringList accessLog = host == Host::Lighttpd ? lighttpd.accessLog() : nginx.accessLog();
    const QStringList requests = rangeRequests(accessLog);
    QVERIFY2(requests.size() >= 2 && requests.first().startsWith(QLatin1String("bytes=-")), qPrintable(accessLog.join('\n')));
    const QStringList data = requests.mid(1);
    switch (host) {
    case Host::Nginx:
    case Host::NginxOverTls:
        // Every changed entry in one request (but one the package's end brought): they are
        // fewer than a request carries, and fewer bytes than are worth sharing among
        // connections.
        QCOMPARE(data.size(), 1);
        QVERIFY2(rangeCount(data.first()) >= changedEntries - 1, qPrintable(data.first()));
        QVERIFY(!worker.usedSingleRanges());
        if (host == Host::NginxOverTls) {
            // HTTP/2 would put every connection's ranges on one: not offered to such a host.
            QVERIFY2(nginx.protocolLog().filter(QStringLiteral("HTTP/2")).isEmpty(), qPrintable(nginx.protocolLog().join('\n')));
            QVERIFY(!supportLines.contains(QStringLiteral("over HTTP/2")));
        }
        break;
    case Host::Lighttpd: {
        // The first answer shows the limit; the rest of the ranges go 10 a request.
        QVERIFY2(rangeCount(data.first()) > 10, qPrintable(data.first()));
        QVERIFY2(supportLines.contains(QStringLiteral("10 parts for %1 ranges: at most 10 ranges a request from now on")
                                               .arg(rangeCount(data.first()))),
                 qPrintable(supportLines));
        for (const QString &request : data.mid(1))
            QVERIFY2(rangeCount(request) <= 10, qPrintable(request));
        QVERIFY2(data.size() <= 1 + (changedEntries - 10 + 9) / 10, qPrintable(data.join('\n')));
        break;
    }
    case Host::NginxSingleRangeOverHttp2: {
        QVERIFY(worker.usedSingleRanges());
        QVERIFY2(supportLines.contains(QStringLiteral("over HTTP/2: up to")), qPrintable(supportLines));
        // The small single ranges after the request that showed what the host does went over
        // HTTP/2, many on one connection; the large ones, that request and the package's end
        // over HTTP/1.1, on connections of their own.
        const QStringList protocols = nginx.protocolLog();
        const QStringList overHttp2 = protocols.filter(QRegularExpression(QStringLiteral("^HTTP/2.0 ")));
        for (const QString &line : overHttp2)
            QVERIFY2(!line.contains(QLatin1Char(',')), qPrintable(line));
        const QVector<SingleRangeRequest> singles = singleRangeRequests(protocols);
        int small = 0;
        for (const SingleRangeRequest &request : singles) {
            const bool isSmall = request.length <= RangeFetcher::LargestMultiplexedRange;
            small += isSmall ? 1 : 0;
            QVERIFY2(request.overHttp2 == isSmall, qPrintable(protocols.join('\n')));
        }
        QVERIFY2(small >= (largeEntries ? changedEntries / 2 - 1 : changedEntries - 1), qPrintable(protocols.join('\n')));
        QVERIFY2(singles.size() - small >= (largeEntries ? changedEntries / 2 - 1 : 0), qPrintable(protocols.join('\n')));
        break;
    }
    case Host::NginxSingleRangeOverTlsWithoutHttp2: {
        // The small ranges were offered HTTP/2 as well, and went over HTTP/1.1 like the rest,
        // every changed entry a request of its own.
        QVERIFY(worker.usedSingleRanges());
        QVERIFY(!supportLines.contains(QStringLiteral("over HTTP/2")));
        const QStringList protocols = nginx.protocolLog();
        QVERIFY2(protocols.filter(QStringLiteral("HTTP/2")).isEmpty(), qPrintable(protocols.join('\n')));
        QVERIFY2(singleRangeRequests(protocols).size() >= changedEntries - 1, qPrintable(protocols.join('\n')));
        break;
    }
    }
}

QTEST_GUILESS_MAIN(tst_RangeHosts)
#include "tst_rangehosts.moc"
