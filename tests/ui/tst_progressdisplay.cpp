#include "ui/progressdisplay.h"

#include <QDir>
#include <QtTest>

namespace {

using Reason = UpdateFailure::Reason;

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
    void initTestCase();
    void installingTexts_data();
    void installingTexts();
    void failureTexts_data();
    void failureTexts();
    void everyReasonIsWorded();
};

void tst_ProgressDisplay::initTestCase()
{
    // Numbers in the status line must not follow the user's locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void tst_ProgressDisplay::installingTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("installing") << ProgressDisplay::installingText(128974848, 287520000)
                                << QStringLiteral("正在安装: 44.9% (123.0/274.2 MB)");
    QTest::newRow("installing, start") << ProgressDisplay::installingText(0, 287520000)
                                       << QStringLiteral("正在安装: 0.0% (0.0/274.2 MB)");
    QTest::newRow("installing, end") << ProgressDisplay::installingText(287520000, 287520000)
                                     << QStringLiteral("正在安装: 100.0% (274.2/274.2 MB)");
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

    const auto failed = &ProgressDisplay::downloadFailedText;
    QTest::newRow("404") << failed(httpStatus(404)) << QStringLiteral("下载失败: 服务器返回 404");
    QTest::newRow("refused") << failed(failure(Reason::ConnectionRefused)) << QStringLiteral("下载失败: 无法连接服务器");
    QTest::newRow("timed out") << failed(failure(Reason::TimedOut)) << QStringLiteral("下载失败: 连接超时");
    QTest::newRow("stalled") << failed(failure(Reason::Stalled)) << QStringLiteral("下载失败: 连接超时");
    QTest::newRow("download disk full") << failed(failure(Reason::DownloadDiskFull))
                                        << QStringLiteral("下载失败: 磁盘空间不足");
    QTest::newRow("signature missing") << failed(failure(Reason::SignatureMissing))
                                       << QStringLiteral("下载失败: 缺少安装包签名");
    QTest::newRow("signature invalid") << failed(failure(Reason::SignatureInvalid))
                                       << QStringLiteral("下载失败: 安装包签名无效");
    QTest::newRow("anything else") << failed(failure(Reason::Network)) << QStringLiteral("下载失败: 网络错误");
    QTest::newRow("waiting") << ProgressDisplay::retryPendingText(failure(Reason::ConnectionClosed), 4, 2, 5)
                             << QStringLiteral("连接中断, 4 秒后重试 (2/5)");

    const auto installFailed = &ProgressDisplay::installFailedText;
    QTest::newRow("no space") << installFailed(noSpace(287520000, 104857600))
                              << QStringLiteral("安装失败: 磁盘空间不足 (需要 274.2 MB, 可用 100.0 MB)");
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
    for (int index = 0; index < reasons.keyCount(); ++index) {
        const auto reason = Reason(reasons.value(index));
        const QString words = ProgressDisplay::failureReason(failure(reason));
        QVERIFY2(!words.isEmpty(), reasons.key(index));
        if (reason != Reason::Network)
            QVERIFY2(words != ProgressDisplay::failureReason(failure(Reason::Network)), reasons.key(index));
    }
}

QTEST_GUILESS_MAIN(tst_ProgressDisplay)
#include "tst_progressdisplay.moc"
