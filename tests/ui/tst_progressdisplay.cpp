/*
 * Checks the texts a user reads during download and installation, and the speed and remaining time
 * behind the rate text, without a window. Small helpers build failure reports, and the data tables
 * feed these into the formatting functions. For installing and failure texts the table rows
 * already hold the finished text, so the test bodies only compare strings. The rate tests instead
 * call the code under test in the body, the last one replaying timed byte counts into a fresh
 * TransferRate per row. A final sweep over the reason enumeration catches values that the
 * hand-written rows miss.
 */
#include "ui/progressdisplay.h"
#include "ui/transferrate.h"

#include <QDir>
#include <QtTest>

namespace {

using Reason = UpdateFailure::Reason;

// Sets just the reason and the path; the other fields keep what UpdateFailure starts with. Inside
// the body the local variable hides the function's own name.
UpdateFailure failure(Reason reason, const QString &path = QString())
{
    UpdateFailure failure;
    failure.reason = reason;
    failure.path = path;
    return failure;
}

UpdateFailure httpStatus(int status)
{
    UpdateFailure failure;
    failure.reason = Reason::HttpStatus;
    failure.httpStatus = status;
    return failure;
}

// Both counts are bytes and share one type, so swapped arguments would compile: the needed size
// comes first, then what is available.
UpdateFailure noSpace(qint64 needed, qint64 available)
{
    UpdateFailure failure;
    failure.reason = Reason::NoSpace;
    failure.neededBytes = needed;
    failure.availableBytes = available;
    return failure;
}

} // namespace

// The window's words for what the flow reports; the window tests show where they go.
class tst_ProgressDisplay : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot before any other, and pairs each slot with the one of the same name
    // ending in _data by that name alone. Renaming one means renaming both.
    void initTestCase();
    void installingTexts_data();
    void installingTexts();
    void failureTexts_data();
    void failureTexts();
    void everyReasonIsWorded();
    void rateTexts_data();
    void rateTexts();
    void rate_data();
    void rate();
};

// The rows of the text tables call the formatting functions while they are being built, so the
// locale has to be in place before the first _data slot runs. German writes a decimal comma: a
// text that followed the default locale would read 44,9% and fail.
void tst_ProgressDisplay::initTestCase()
{
    // Numbers in the status line must not follow the user's locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void tst_ProgressDisplay::installingTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // 128974848 bytes are exactly 123 times 1048576, and 287520000 bytes are 274.2 of the same
    // unit; their ratio is 0.4486, shown as 44.9%.
    QTest::newRow("installing") << ProgressDisplay::installingText(128974848, 287520000)
                                << QStringLiteral("正在安装: 44.9% (123.0/274.2 MB)");
    QTest::newRow("installing, start") << ProgressDisplay::installingText(0, 287520000)
                                       << QStringLiteral("正在安装: 0.0% (0.0/274.2 MB)");
    QTest::newRow("installing, end") << ProgressDisplay::installingText(287520000, 287520000)
                                     << QStringLiteral("正在安装: 100.0% (274.2/274.2 MB)");
    // A total of zero must give 0.0%, not the result of dividing zero by zero.
    QTest::newRow("installing, empty package") << ProgressDisplay::installingText(0, 0)
                                               << QStringLiteral("正在安装: 0.0% (0.0/0.0 MB)");
}

void tst_ProgressDisplay::installingTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void tst_ProgressDisplay::failureTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // A plain function pointer serves as a short name for the table. It needs a single function of
    // that name: with an overload, auto could not choose.
    const auto failed = &ProgressDisplay::downloadFailedText;
    QTest::newRow("404") << failed(httpStatus(404)) << QStringLiteral("下载失败: 服务器返回 404");
    QTest::newRow("refused") << failed(failure(Reason::ConnectionRefused)) << QStringLiteral("下载失败: 无法连接服务器");
    QTest::newRow("timed out") << failed(failure(Reason::TimedOut)) << QStringLiteral("下载失败: 连接超时");
    // Shares its words with the timeout above; reasons may read alike, as long as they differ from
    // the network error.
    QTest::newRow("stalled") << failed(failure(Reason::Stalled)) << QStringLiteral("下载失败: 连接超时");
    QTest::newRow("download disk full") << failed(failure(Reason::DownloadDiskFull))
                                        << QStringLiteral("下载失败: 磁盘空间不足");
    QTest::newRow("signature missing") << failed(failure(Reason::SignatureMissing))
                                       << QStringLiteral("下载失败: 缺少安装包签名");
    QTest::newRow("signature invalid") << failed(failure(Reason::SignatureInvalid))
                                       << QStringLiteral("下载失败: 安装包签名无效");
    QTest::newRow("signature expired") << failed(failure(Reason::SignatureExpired))
                                       << QStringLiteral("下载失败: 更新信息已过期");
    QTest::newRow("another product") << failed(failure(Reason::WrongProduct))
                                     << QStringLiteral("下载失败: 安装包不属于本产品");
    QTest::newRow("installed timestamp unreadable") << failed(failure(Reason::TimestampUnreadable))
                                                    << QStringLiteral("下载失败: 无法读取已安装版本的时间戳");
    QTest::newRow("older than installed") << failed(failure(Reason::OlderThanInstalled))
                                          << QStringLiteral("下载失败: 安装包版本过旧");
    QTest::newRow("older than the updater") << failed(failure(Reason::OlderThanUpdater))
                                            << QStringLiteral("下载失败: 安装包早于本更新程序");
    QTest::newRow("installed version unreadable") << failed(failure(Reason::VersionUnreadable))
                                                  << QStringLiteral("下载失败: 无法读取已安装的版本号");
    QTest::newRow("no version where one is required") << failed(failure(Reason::VersionMissing))
                                                       << QStringLiteral("下载失败: 安装包缺少版本号");
    QTest::newRow("the version installing") << ProgressDisplay::versionText(QStringLiteral("1.10.0"))
                                            << QStringLiteral("版本 1.10.0");
    QTest::newRow("anything else") << failed(failure(Reason::Network)) << QStringLiteral("下载失败: 网络错误");
    // The 4 is the wait in seconds, and 2 and 5 become the count 2/5. This text opens with the
    // reason itself, without the prefix of a final failure.
    QTest::newRow("waiting") << ProgressDisplay::retryPendingText(failure(Reason::ConnectionClosed), 4, 2, 5)
                             << QStringLiteral("连接中断, 4 秒后重试 (2/5)");

    const auto installFailed = &ProgressDisplay::installFailedText;
    QTest::newRow("no space") << installFailed(noSpace(287520000, 104857600))
                              << QStringLiteral("安装失败: 磁盘空间不足 (需要 274.2 MB, 可用 100.0 MB)");
    // The path is shown with the platform's separators, so the expected text is converted too:
    // bin/x.dll becomes bin\x.dll on Windows and stays as it is elsewhere.
    QTest::newRow("file in use, in a folder")
            << installFailed(failure(Reason::FileInUse, QStringLiteral("bin/x.dll")))
            << QDir::toNativeSeparators(QStringLiteral("安装失败: 文件被占用 bin/x.dll"));
    QTest::newRow("folder in the way") << installFailed(failure(Reason::FolderInTheWay, QStringLiteral(".config")))
                                       << QStringLiteral("安装失败: 已有同名文件夹 .config");
    QTest::newRow("file in the way") << installFailed(failure(Reason::FileInTheWay, QStringLiteral("data")))
                                     << QStringLiteral("安装失败: 已有同名文件 data");
    QTest::newRow("link in the way") << installFailed(failure(Reason::LinkInTheWay, QStringLiteral(".cache")))
                                     << QStringLiteral("安装失败: 路径中有链接 .cache");
    QTest::newRow("write failed") << installFailed(failure(Reason::WriteFailed, QStringLiteral("bin")))
                                  << QStringLiteral("安装失败: 无法写入 bin");
    QTest::newRow("package refused") << installFailed(failure(Reason::PackageRefused))
                                     << QStringLiteral("安装失败: 安装包无效");
    QTest::newRow("installation incomplete")
            << installFailed(failure(Reason::InstallationIncomplete, QStringLiteral("/home/player/Tolva")))
            << QDir::toNativeSeparators(QStringLiteral("安装失败: 安装未完成, 无法还原 /home/player/Tolva"));
}

void tst_ProgressDisplay::failureTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

// A reason added later must get words of its own, not the network's catch-all.
void tst_ProgressDisplay::everyReasonIsWorded()
{
    const QMetaEnum reasons = QMetaEnum::fromType<Reason>();
    // Walks the enumeration through Qt's meta-object data, so a new enumerator is covered without
    // touching this test. That requires Reason to stay registered with the meta-object system.
    for (int index = 0; index < reasons.keyCount(); ++index) {
        const auto reason = Reason(reasons.value(index));
        const QString words = ProgressDisplay::failureReason(failure(reason));
        QVERIFY2(!words.isEmpty(), reasons.key(index));
        // The network error is left out because it would be compared with its own words.
        if (reason != Reason::Network)
            QVERIFY2(words != ProgressDisplay::failureReason(failure(Reason::Network)), reasons.key(index));
    }
}

void tst_ProgressDisplay::rateTexts_data()
{
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<QString>("expected");

    const double mb = 1048576.0;
    // 65 seconds are 1 minute and 5 seconds; the seconds are padded to two digits after a minute
    // count, but not when they stand alone, as in the next row.
    QTest::newRow("minutes") << 3.2 * mb << qint64(65) << QStringLiteral("3.2 MB/s  剩余 1 分 05 秒");
    QTest::newRow("seconds") << 12.0 * mb << qint64(9) << QStringLiteral("12.0 MB/s  剩余 9 秒");
    // 3901 seconds are 1 hour, 5 minutes and 1 second. Seconds are dropped once hours appear, and
    // the one left over lifts the minutes to 06.
    QTest::newRow("hours, minutes rounded up") << 0.5 * mb << qint64(3600 + 5 * 60 + 1)
                                               << QStringLiteral("512 KB/s  剩余 1 小时 06 分");
    QTest::newRow("below a megabyte") << 850.0 * 1024 << qint64(59) << QStringLiteral("850 KB/s  剩余 59 秒");
    // -1 stands for no estimate: the speed is shown alone, with no trailing spaces.
    QTest::newRow("no estimate") << 2.0 * mb << qint64(-1) << QStringLiteral("2.0 MB/s");
    QTest::newRow("no speed") << 0.0 << qint64(-1) << QString();
}

void tst_ProgressDisplay::rateTexts()
{
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, secondsLeft);
    QFETCH(QString, expected);
    QCOMPARE(ProgressDisplay::rateText(bytesPerSecond, secondsLeft), expected);
}

using Reports = QList<QPair<qint64, qint64>>; // (time in ms, bytes so far)

void tst_ProgressDisplay::rate_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("secondsLeftOf10MB");

    QTest::newRow("no report") << Reports{} << qint64(5000) << 0.0 << qint64(-1);
    // 900000 bytes in 900 ms would already give a speed, but it is withheld this early, and
    // without a speed there is no remaining time.
    QTest::newRow("the first second says nothing") << Reports{ { 0, 0 }, { 900, 900000 } } << qint64(900) << 0.0
                                                   << qint64(-1);
    // 8000000 of the 10000000 bytes remain, which takes 8 seconds at 1000000 bytes per second.
    QTest::newRow("steady") << Reports{ { 0, 0 }, { 1000, 1000000 }, { 2000, 2000000 } } << qint64(2000)
                            << 1000000.0 << qint64(8);
    // Only the last five seconds count: a fast start is forgotten.
    QTest::newRow("slower lately") << Reports{ { 0, 0 }, { 1000, 5000000 }, { 6000, 5500000 } } << qint64(6000)
                                   << 100000.0 << qint64(45);
    // Nothing came for two seconds: the speed falls with the time that passes.
    QTest::newRow("gone quiet") << Reports{ { 0, 0 }, { 2000, 2000000 } } << qint64(4000) << 500000.0
                                << qint64(16);
    // The count falls from 9000000 to 100, which marks a restart. Only 100 ms have passed since
    // then at the time asked, so the earlier speed must not show through.
    QTest::newRow("a new transfer starts over") << Reports{ { 0, 0 }, { 3000, 9000000 }, { 3500, 100 } }
                                                << qint64(3600) << 0.0 << qint64(-1);
}

void tst_ProgressDisplay::rate()
{
    // The alias is needed here: QFETCH is a macro, and the comma inside the full template type
    // would split its argument.
    QFETCH(Reports, reports);
    QFETCH(qint64, now);
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, secondsLeftOf10MB);

    TransferRate rate;
    for (const auto &report : reports)
        rate.add(report.first, report.second);
    QCOMPARE(rate.bytesPerSecond(now), bytesPerSecond);
    // The total is 10000000 bytes, not 10 times 1048576. The remainder is taken from the last
    // reported count, so in the row that went quiet 8000000 bytes at 500000 per second give 16
    // seconds.
    QCOMPARE(rate.secondsLeft(now, 10000000 - rate.lastBytes()), secondsLeftOf10MB);
}

// Only strings and numbers are tested, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(tst_ProgressDisplay)
#include "tst_progressdisplay.moc"
