// HTTPS downloads against an in-process TLS server, with certificates made by openssl for the
// test: which authorities are trusted, and where a secure download may be redirected.
#include "downloadrun.h"
#include "minihttpserver.h"
#include "minitlsserver.h"
#include "testcertificates.h"
#include "testfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

// Registers the enum with the meta-type system, so the data table in redirects_data() can store an
// expected failure and QFETCH can read it back.
Q_DECLARE_METATYPE(DownloadFailure)

namespace {

const QByteArray Body = QByteArray("a package over TLS ").repeated(2000);

// Stands in for the system's store: the authorities a download trusts when nothing is pinned.
class SystemTrust
{
public:
    // The default configuration is shared by the whole process, so the old one is copied before it
    // is replaced. The authorities are added to those already present: an empty list leaves the
    // trust as it was, which the "unknown authority" row relies on.
    explicit SystemTrust(const QList<QSslCertificate> &authorities)
        : saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration configuration = saved;
        configuration.addCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    // Runs on each way out of a test function, including the early return of a failed QVERIFY or
    // QCOMPARE, so one row's extra authorities never reach the next row.
    ~SystemTrust() { QSslConfiguration::setDefaultConfiguration(saved); }

private:
    QSslConfiguration saved;
};

} // namespace

class tst_DownloadTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void trustedAuthorities_data();
    void trustedAuthorities();
    void redirects_data();
    void redirects();

private:
    QList<QSslCertificate> authorities(const QStringList &names) const;
    // The name must be one that initTestCase() registered: at() throws for an unknown key, where
    // operator[] would insert a null pointer to be dereferenced here.
    MiniTlsServer &server(const QString &name) { return *servers.at(name); }

    // Declared before the certificates and servers, so it is destroyed after them and the
    // directory outlives the objects built from it.
    QTemporaryDir scratch;
    std::unique_ptr<TestCertificates> certificates;
    // Filled once and shared by all rows, so request counts and added responses carry over from
    // one row to the next.
    std::map<QString, std::unique_ptr<MiniTlsServer>> servers;
    MiniHttpServer plainServer;
};

void tst_DownloadTls::initTestCase()
{
    // A skip here, before any test function has run, skips the whole test case.
    if (!QSslSocket::supportsSsl())
        QSKIP("No TLS support in the network layer");
    if (!TestCertificates::available())
        QSKIP("The openssl tool is not installed");
    QVERIFY(scratch.isValid());
    certificates = std::make_unique<TestCertificates>(scratch.path());
    TestCertificates &made = *certificates;
    const QStringList loopback = { QStringLiteral("IP:127.0.0.1") };
    QVERIFY2(made.makeAuthority("vendor") && made.makeAuthority("other"), qPrintable(made.errorString()));
    // Each certificate differs from "good" in one respect, so a refusal has a single cause:
    // "foreign" in its issuer, "wronghost" in naming a host other than the loopback address,
    // "expired" in the extra argument of -1. "mirror" matches "good" and serves as an acceptable
    // redirect target.
    QVERIFY2(made.makeServer("good", "vendor", loopback) && made.makeServer("mirror", "vendor", loopback)
                     && made.makeServer("foreign", "other", loopback)
                     && made.makeServer("wronghost", "vendor", { QStringLiteral("DNS:updates.example") })
                     && made.makeServer("expired", "vendor", loopback, -1),
             qPrintable(made.errorString()));
    for (const char *name : { "good", "mirror", "foreign", "wronghost", "expired" }) {
        auto tls = std::make_unique<MiniTlsServer>(made.certificate(name), made.privateKey(name));
        QVERIFY(tls->isListening());
        // Path and body are the same on all servers, leaving the certificate as the only thing
        // that can change the outcome.
        tls->setResponse("/Tolva.zip", { 200, Body, {} });
        servers[QString::fromLatin1(name)] = std::move(tls);
    }
    QVERIFY(plainServer.isListening());
    plainServer.setResponse("/Tolva.zip", MiniHttpServer::ok(Body));
}

QList<QSslCertificate> tst_DownloadTls::authorities(const QStringList &names) const
{
    QList<QSslCertificate> list;
    for (const QString &name : names)
        list += certificates->certificate(name);
    return list;
}

void tst_DownloadTls::trustedAuthorities_data()
{
    QTest::addColumn<QString>("server");
    // Kept apart from the list of names, because pinning an empty list and not pinning at all must
    // behave differently: the first trusts nothing, the second falls back to the system's
    // authorities.
    QTest::addColumn<bool>("pin");
    QTest::addColumn<QStringList>("pinned");
    QTest::addColumn<QStringList>("systemTrusts");
    QTest::addColumn<bool>("accepted");

    const QStringList vendor = { QStringLiteral("vendor") };
    const QStringList other = { QStringLiteral("other") };
    const QStringList none;
    QTest::newRow("pinned authority accepted") << "good" << true << vendor << none << true;
    QTest::newRow("another authority refused") << "foreign" << true << vendor << none << false;
    QTest::newRow("another authority refused although the system trusts it")
            << "foreign" << true << vendor << other << false;
    QTest::newRow("wrong host name refused") << "wronghost" << true << vendor << none << false;
    QTest::newRow("expired refused") << "expired" << true << vendor << none << false;
    QTest::newRow("pinned, but no certificate: nothing trusted") << "good" << true << none << vendor << false;
    QTest::newRow("not pinned: the system's authorities") << "good" << false << none << vendor << true;
    QTest::newRow("not pinned: an unknown authority refused") << "good" << false << none << none << false;
}

void tst_DownloadTls::trustedAuthorities()
{
    QFETCH(QString, server);
    QFETCH(bool, pin);
    QFETCH(QStringList, pinned);
    QFETCH(QStringList, systemTrusts);
    QFETCH(bool, accepted);

    // Set up before the download exists and, being declared first, restored only after it is
    // destroyed.
    SystemTrust system(authorities(systemTrusts));
    QTemporaryDir folder;
    // Several rows use the "good" server, so the count is compared with its value before this
    // download, not with zero. The local variable hides the member function, hence this->.
    const int requestsBefore = this->server(server).requestedPaths().size();
    DownloadRun run(this->server(server).url("/Tolva.zip").toString(), folder.path());
    if (pin)
        run.worker().pinCaCertificates(authorities(pinned));
    QVERIFY(run.finishWithin());

    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    if (accepted) {
        QCOMPARE(run.failures().size(), 0);
        QCOMPARE(run.finishedCount(), 1);
        QCOMPARE(readFile(file), Body);
        return;
    }
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    const DownloadError error = run.failures().first();
    QCOMPARE(error.failure, DownloadFailure::Tls);
    QVERIFY(!error.isTransient());
    QVERIFY(!error.detail.isEmpty());
    // Refused during the handshake: no request was ever sent over the connection.
    QCOMPARE(this->server(server).requestedPaths().size(), requestsBefore);
    QVERIFY(!QFileInfo::exists(file));
}

void tst_DownloadTls::redirects_data()
{
    QTest::addColumn<QString>("target"); // "plain" for the HTTP server, else a TLS server's name
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<DownloadFailure>("failure");

    // The failure in this row is only a filler: redirects() returns before comparing it when the
    // download is accepted.
    QTest::newRow("to another server of the pinned authority") << "mirror" << true << DownloadFailure::Other;
    QTest::newRow("to a server of another authority") << "foreign" << false << DownloadFailure::Tls;
    QTest::newRow("from HTTPS to HTTP") << "plain" << false << DownloadFailure::RedirectRefused;
}

void tst_DownloadTls::redirects()
{
    QFETCH(QString, target);
    QFETCH(bool, accepted);
    QFETCH(DownloadFailure, failure);

    // "plain" is not a key in the server map, so it has to be handled before server() is called.
    const QUrl targetUrl = target == QLatin1String("plain") ? plainServer.url("/Tolva.zip")
                                                            : server(target).url("/Tolva.zip");
    // Each target gets its own path on the "good" server, for example /moved/mirror/Tolva.zip. It
    // ends in the same file name as the redirect target, so the check on the saved file holds
    // whichever URL names it.
    const QString from = QStringLiteral("/moved/") + target + QStringLiteral("/Tolva.zip");
    server("good").setResponse(from, { 302, QByteArray(), { { "Location", targetUrl.toEncoded() } } });
    const int plainRequestsBefore = plainServer.requests().size();

    QTemporaryDir folder;
    DownloadRun run(server("good").url(from).toString(), folder.path());
    // "good" is signed by this authority, so the first connection succeeds and the result depends
    // on the redirect alone.
    run.worker().pinCaCertificates(authorities({ QStringLiteral("vendor") }));
    QVERIFY(run.finishWithin());

    const QString file = folder.path() + QStringLiteral("/Tolva.zip");
    if (accepted) {
        QCOMPARE(run.finishedCount(), 1);
        QCOMPARE(readFile(file), Body);
        return;
    }
    QCOMPARE(run.finishedCount(), 0);
    QCOMPARE(run.failures().size(), 1);
    QCOMPARE(run.failures().first().failure, failure);
    QVERIFY(!run.failures().first().isTransient());
    QVERIFY(!QFileInfo::exists(file));
    // For the "plain" row this shows that the redirect was refused before any request went out
    // over HTTP.
    QCOMPARE(plainServer.requests().size(), plainRequestsBefore);
}

QTEST_GUILESS_MAIN(tst_DownloadTls)
#include "tst_downloadtls.moc"
