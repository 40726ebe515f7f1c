// The oldest signing time a fresh installation accepts, as a vendor's build folder is configured
// again and again: a release the first build installed on a new machine, every later build of
// that folder installs too.

#include "verify/packageverifier.h"
#include "minisigntool.h"
#include "testfiles.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const qint64 FirstConfigure = 1767225600;

struct Configured
{
    bool ok = false;
    QString output;
    qint64 floor = -1; // what the generated header compiles in
};

} // namespace

class tst_MinimumTimestamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void floorKeptAcrossConfigures();
    void givenFloorWinsAndRisingIsWarnedOf();

private:
    // Configures the build folder as `cmake -S <project> -B folder options...` does, with
    // SOURCE_DATE_EPOCH set to sourceDate (unset for -1) standing in for the clock.
    Configured configure(const QString &folder, qint64 sourceDate, const QStringList &options = {});
    VerificationResult freshInstallation(qint64 floor) const;

    QTemporaryDir scratch;
    std::optional<MinisignTool::KeyPair> key;
    QString package;
    QByteArray signature; // of a release signed a while after the first configure
};

void tst_MinimumTimestamp::initTestCase()
{
    if (!MinisignTool::available())
        QSKIP("the minisign tool is not installed (scripts/install-deps installs it)");
    QVERIFY(scratch.isValid());
    key = MinisignTool::generateKeyPair(scratch.path(), QStringLiteral("vendor"));
    QVERIFY2(key, qPrintable(MinisignTool::lastError()));
    package = scratch.filePath(QStringLiteral("Tolva.zip"));
    QVERIFY(writeFile(package, "a release"));
    const std::optional<QByteArray> signedRelease = MinisignTool::sign(
            *key, package, MinisignTool::Form::Prehashed, QStringLiteral("timestamp:%1").arg(FirstConfigure + 3600));
    QVERIFY2(signedRelease, qPrintable(MinisignTool::lastError()));
    signature = *signedRelease;
}

Configured tst_MinimumTimestamp::configure(const QString &folder, qint64 sourceDate, const QStringList &options)
{
    QProcess cmake;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    if (sourceDate >= 0)
        environment.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QString::number(sourceDate));
    cmake.setProcessEnvironment(environment);
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(TOLVA_CMAKE_COMMAND),
                QStringList{ QStringLiteral("-S"), QStringLiteral(TOLVA_FLOOR_PROJECT), QStringLiteral("-B"), folder,
                             QStringLiteral("-DTOLVA_SOURCE_DIR=" TOLVA_SOURCE_DIR),
                             QStringLiteral("-DTOLVA_TEST_PUBLIC_KEY=") + QString::fromLatin1(key->publicKeyLine) }
                        + options);
    Configured result;
    if (!cmake.waitForFinished(60000))
        return result;
    result.output = QString::fromLocal8Bit(cmake.readAll());
    result.ok = cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
    const QRegularExpression floorLine(QStringLiteral("#define TOLVA_MIN_TIMESTAMP Q_INT64_C\\((\\d+)\\)"));
    const QRegularExpressionMatch match = floorLine.match(QString::fromUtf8(readFile(folder + "/generated/buildsettings.h")));
    if (match.hasMatch())
        result.floor = match.captured(1).toLongLong();
    return result;
}

VerificationResult tst_MinimumTimestamp::freshInstallation(qint64 floor) const
{
    return PackageVerifier(key->publicKeyLine).verify(signature, package, nullptr, std::nullopt, floor);
}

void tst_MinimumTimestamp::floorKeptAcrossConfigures()
{
    const QString folder = scratch.filePath(QStringLiteral("build-release"));
    const Configured first = configure(folder, FirstConfigure);
    QVERIFY2(first.ok, qPrintable(first.output));
    QCOMPARE(first.floor, FirstConfigure);
    QVERIFY2(first.output.contains(QStringLiteral("Oldest release a fresh installation accepts: signed from %1 "
                                                  "(2026-01-01 00:00 UTC) on, the time this build folder was first "
                                                  "configured, kept").arg(FirstConfigure)),
             qPrintable(first.output));
    QVERIFY2(freshInstallation(first.floor).isOk(), qPrintable(freshInstallation(first.floor).debugLine()));

    // A day later, after the release was published, and with the machine's own clock.
    for (const qint64 sourceDate : { FirstConfigure + 86400, qint64(-1) }) {
        const Configured again = configure(folder, sourceDate);
        QVERIFY2(again.ok, qPrintable(again.output));
        QCOMPARE(again.floor, FirstConfigure);
        QVERIFY2(!again.output.contains(QLatin1String("rose from")), qPrintable(again.output));
        const VerificationResult verdict = freshInstallation(again.floor);
        QVERIFY2(verdict.isOk(), qPrintable(verdict.debugLine()));
    }

    // What keeps it is the folder's cache: a new folder takes its own first time, and would
    // refuse that release; the vendor names the floor for such a build (README).
    const Configured elsewhere = configure(scratch.filePath(QStringLiteral("build-new")), FirstConfigure + 86400);
    QCOMPARE(elsewhere.floor, FirstConfigure + 86400);
    QCOMPARE(freshInstallation(elsewhere.floor).status, VerificationResult::Status::BeforeBuildFloor);
}

void tst_MinimumTimestamp::givenFloorWinsAndRisingIsWarnedOf()
{
    const QString folder = scratch.filePath(QStringLiteral("build-given"));
    Configured run = configure(folder, FirstConfigure);
    QCOMPARE(run.floor, FirstConfigure);

    run = configure(folder, -1, { QStringLiteral("-DTOLVA_MIN_TIMESTAMP=1700000000") });
    QVERIFY2(run.ok, qPrintable(run.output));
    QCOMPARE(run.floor, qint64(1700000000));
    QVERIFY2(run.output.contains(QLatin1String("signed from 1700000000 (2023-11-14 22:13 UTC) on, TOLVA_MIN_TIMESTAMP")),
             qPrintable(run.output));
    QVERIFY2(!run.output.contains(QLatin1String("rose from")), qPrintable(run.output));

    run = configure(folder, -1, { QStringLiteral("-DTOLVA_MIN_TIMESTAMP=%1").arg(FirstConfigure + 7200) });
    QVERIFY2(run.ok, qPrintable(run.output));
    QCOMPARE(run.floor, FirstConfigure + 7200);
    // CMake wraps a warning's lines.
    QVERIFY2(run.output.simplified().contains(QStringLiteral("rose from 1700000000 to %1").arg(FirstConfigure + 7200)),
             qPrintable(run.output));
    QCOMPARE(freshInstallation(run.floor).status, VerificationResult::Status::BeforeBuildFloor);

    // Emptied again: the time of the first configure, not a new one.
    run = configure(folder, FirstConfigure + 86400, { QStringLiteral("-DTOLVA_MIN_TIMESTAMP=") });
    QVERIFY2(run.ok, qPrintable(run.output));
    QCOMPARE(run.floor, FirstConfigure);

    run = configure(folder, -1, { QStringLiteral("-DTOLVA_MIN_TIMESTAMP=soon") });
    QVERIFY(!run.ok);
    QVERIFY2(run.output.contains(QLatin1String("TOLVA_MIN_TIMESTAMP must be a number of seconds since 1970")),
             qPrintable(run.output));
}

QTEST_GUILESS_MAIN(tst_MinimumTimestamp)
#include "tst_minimumtimestamp.moc"
