#include "progressdisplay.h"

#include <QDir>

#include <algorithm>

namespace {

constexpr int PulseStep = 5;
constexpr int PulseMinimumWidth = 50;

// The pulse moves on across reports and windows alike; it is never reset.
int &pulsePosition()
{
    static int position = 0;
    return position;
}

} // namespace

ProgressDisplay::Look ProgressDisplay::lookFor(qlonglong bytesRead, qlonglong totalBytes, double progress)
{
    if (progress >= 100.0 || (totalBytes > 0 && bytesRead >= totalBytes))
        return Look::Complete;
    if (progress < 0 || totalBytes < 0)
        return Look::UnknownSize;
    return Look::KnownProgress;
}

double ProgressDisplay::clampedPercent(double progress)
{
    double percent = progress;
    if (percent > 99.9)
        percent = 99.9;
    if (!(percent > 0))
        percent = 0;
    return percent;
}

double ProgressDisplay::megabytes(qlonglong bytes)
{
    return double(bytes) / 1048576.0;
}

// arg() without %L formats in the C locale: a point and no digit grouping.
QString ProgressDisplay::knownProgressText(qlonglong bytesRead, qlonglong totalBytes, double percent)
{
    return QStringLiteral("下载进度: %1% (%2/%3 MB)")
        .arg(percent, 0, 'f', 1)
        .arg(megabytes(bytesRead), 0, 'f', 1)
        .arg(megabytes(totalBytes), 0, 'f', 1);
}

QString ProgressDisplay::incrementalProgressText(qlonglong bytesRead, qlonglong totalBytes, double percent)
{
    return QStringLiteral("下载进度: %1% (%2/%3 MB, 增量)")
        .arg(percent, 0, 'f', 1)
        .arg(megabytes(bytesRead), 0, 'f', 1)
        .arg(megabytes(totalBytes), 0, 'f', 1);
}

QString ProgressDisplay::unknownSizeText(qlonglong bytesRead)
{
    return QStringLiteral("已下载: %1 MB").arg(megabytes(bytesRead), 0, 'f', 1);
}

QString ProgressDisplay::completeText()
{
    return QStringLiteral("下载完成");
}

QString ProgressDisplay::reconnectingText()
{
    return QStringLiteral("正在重新连接...");
}

QString ProgressDisplay::retryPendingText(const UpdateFailure &failure, int secondsLeft, int tryNumber,
                                          int triesPerRound)
{
    return QStringLiteral("%1, %2 秒后重试 (%3/%4)")
        .arg(failureReason(failure))
        .arg(secondsLeft)
        .arg(tryNumber)
        .arg(triesPerRound);
}

QString ProgressDisplay::downloadFailedText(const UpdateFailure &failure)
{
    return QStringLiteral("下载失败: %1").arg(failureReason(failure));
}

QString ProgressDisplay::installFailedText(const UpdateFailure &failure)
{
    return QStringLiteral("安装失败: %1").arg(failureReason(failure));
}

QString ProgressDisplay::failureReason(const UpdateFailure &failure)
{
    using Reason = UpdateFailure::Reason;
    const QString path = QDir::toNativeSeparators(failure.path);
    switch (failure.reason) {
    case Reason::InvalidUrl:
        return QStringLiteral("下载地址无效");
    case Reason::DownloadFileError:
        return QStringLiteral("无法写入下载文件");
    case Reason::DownloadDiskFull:
        return QStringLiteral("磁盘空间不足");
    case Reason::ConnectionRefused:
        return QStringLiteral("无法连接服务器");
    case Reason::ConnectionClosed:
        return QStringLiteral("连接中断");
    case Reason::HostNotFound:
        return QStringLiteral("找不到服务器");
    case Reason::TimedOut:
    case Reason::Stalled:
        return QStringLiteral("连接超时");
    case Reason::HttpStatus:
        return QStringLiteral("服务器返回 %1").arg(failure.httpStatus);
    case Reason::Tls:
        return QStringLiteral("安全连接失败");
    case Reason::RedirectRefused:
        return QStringLiteral("服务器重定向无效");
    case Reason::TooLarge:
        return QStringLiteral("文件过大");
    case Reason::SignatureMissing:
        return QStringLiteral("缺少安装包签名");
    case Reason::SignatureInvalid:
        return QStringLiteral("安装包签名无效");
    case Reason::SignatureExpired:
        return QStringLiteral("更新信息已过期");
    case Reason::WrongProduct:
        return QStringLiteral("安装包不属于本产品");
    case Reason::TimestampUnreadable:
        return QStringLiteral("无法读取已安装版本的时间戳");
    case Reason::OlderThanInstalled:
        return QStringLiteral("安装包版本过旧");
    case Reason::OlderThanUpdater:
        return QStringLiteral("安装包早于本更新程序");
    case Reason::VersionUnreadable:
        return QStringLiteral("无法读取已安装的版本号");
    case Reason::VersionMissing:
        return QStringLiteral("安装包缺少版本号");
    case Reason::Network:
        return QStringLiteral("网络错误");
    case Reason::PackageRefused:
        return QStringLiteral("安装包无效");
    case Reason::UnpackFailed:
        return QStringLiteral("文件解压失败");
    case Reason::NoSpace:
        // The same figures as the download's texts: one decimal, MB of 2^20 bytes.
        return QStringLiteral("磁盘空间不足 (需要 %1 MB, 可用 %2 MB)")
                .arg(megabytes(failure.neededBytes), 0, 'f', 1)
                .arg(megabytes(failure.availableBytes), 0, 'f', 1);
    case Reason::FileInUse:
        return QStringLiteral("文件被占用 ") + path;
    case Reason::FolderInTheWay:
        return QStringLiteral("已有同名文件夹 ") + path;
    case Reason::FileInTheWay:
        return QStringLiteral("已有同名文件 ") + path;
    case Reason::LinkInTheWay:
        return QStringLiteral("路径中有链接 ") + path;
    case Reason::WriteFailed:
        return QStringLiteral("无法写入 ") + path;
    case Reason::InstallationIncomplete:
        return QStringLiteral("安装未完成, 无法还原 ") + path;
    }
    return QStringLiteral("网络错误");
}

double ProgressDisplay::installingPercent(qlonglong unpackedBytes, qlonglong totalBytes)
{
    if (totalBytes <= 0)
        return 0;
    return std::clamp(100.0 * double(unpackedBytes) / double(totalBytes), 0.0, 100.0);
}

QString ProgressDisplay::installingText(qlonglong unpackedBytes, qlonglong totalBytes)
{
    return QStringLiteral("正在安装: %1% (%2/%3 MB)")
        .arg(installingPercent(unpackedBytes, totalBytes), 0, 'f', 1)
        .arg(megabytes(unpackedBytes), 0, 'f', 1)
        .arg(megabytes(totalBytes), 0, 'f', 1);
}

QString ProgressDisplay::versionText(const QString &version)
{
    return QStringLiteral("版本 ") + version;
}

QString ProgressDisplay::fileHeldText(const QString &fileName)
{
    return QStringLiteral("文件被占用, 正在重试: ") + fileName;
}

QString ProgressDisplay::rateText(double bytesPerSecond, qint64 secondsLeft)
{
    if (!(bytesPerSecond > 0))
        return QString();
    QString text = bytesPerSecond >= 1048576.0
            ? QStringLiteral("%1 MB/s").arg(bytesPerSecond / 1048576.0, 0, 'f', 1)
            : QStringLiteral("%1 KB/s").arg(qRound64(bytesPerSecond / 1024.0));
    if (secondsLeft < 0)
        return text;
    text += QStringLiteral("  剩余 ");
    if (secondsLeft < 60)
        return text + QStringLiteral("%1 秒").arg(secondsLeft);
    if (secondsLeft < 3600)
        return text + QStringLiteral("%1 分 %2 秒").arg(secondsLeft / 60).arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
    const qint64 minutes = (secondsLeft + 59) / 60;
    return text + QStringLiteral("%1 小时 %2 分").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString ProgressDisplay::knownProgressStyle()
{
    return QStringLiteral("background-color: #3498db;");
}

QString ProgressDisplay::unknownSizeStyle()
{
    return QStringLiteral("background: qlineargradient(spread:repeat, x1:0, y1:0, x2:1, y2:0, "
                          "stop:0 #3498db, stop:0.5 #2980b9, stop:1 #3498db);");
}

QString ProgressDisplay::completeStyle()
{
    return QStringLiteral("background-color: #2ecc71;");
}

QString ProgressDisplay::retryPendingStyle()
{
    return QStringLiteral("background-color: #f39c12;");
}

QString ProgressDisplay::failedStyle()
{
    return QStringLiteral("background-color: #e74c3c;");
}

int ProgressDisplay::knownProgressWidth(int trackWidth, double percent)
{
    return int(trackWidth * percent / 100.0);
}

int ProgressDisplay::nextPulseWidth(int trackWidth)
{
    const int limit = int(trackWidth * 0.9);
    if (limit <= 0)
        return 0;
    pulsePosition() = (pulsePosition() + PulseStep) % limit;
    return std::min(pulsePosition() + PulseMinimumWidth, limit);
}
