#pragma once

#include "flow/updatefailure.h"

#include <QString>

// Decides what the window shows for one progress report of the download worker.
// Plain values in, plain values out, so every rule can be checked without a window.
class ProgressDisplay
{
public:
    enum class Look { KnownProgress, UnknownSize, Complete };

    static Look lookFor(qlonglong bytesRead, qlonglong totalBytes, double progress);

    // A known-progress display never claims 100 %: only completion does.
    static double clampedPercent(double progress);
    static double megabytes(qlonglong bytes);

    static QString knownProgressText(qlonglong bytesRead, qlonglong totalBytes, double percent);
    // For an update that fetches only what changed: the bytes are those fetched, and the
    // text says so, e.g. "下载进度: 37.5% (12.3/32.8 MB, 增量)".
    static QString incrementalProgressText(qlonglong bytesRead, qlonglong totalBytes, double percent);
    static QString unknownSizeText(qlonglong bytesRead);
    static QString completeText();
    // After the user's Retry, until the server answers.
    static QString reconnectingText();
    // While the next automatic try is awaited, e.g. "连接中断, 4 秒后重试 (2/5)".
    static QString retryPendingText(const UpdateFailure &failure, int secondsLeft, int tryNumber,
                                    int triesPerRound);
    // After a final failure, e.g. "下载失败: 服务器返回 404".
    static QString downloadFailedText(const UpdateFailure &failure);
    // After an installation that undid its steps, e.g. "安装失败: 文件被占用 bin\\x.dll".
    static QString installFailedText(const UpdateFailure &failure);
    // What went wrong, in the user's words.
    static QString failureReason(const UpdateFailure &failure);
    // While the package unpacks: "正在安装: 45.0% (123.4/274.2 MB)".
    static QString installingText(qlonglong unpackedBytes, qlonglong totalBytes);
    static double installingPercent(qlonglong unpackedBytes, qlonglong totalBytes);
    // The right-hand status while a release that names its version installs: "版本 1.4.2".
    static QString versionText(const QString &version);
    // While the installation waits for a file another program holds:
    // "文件被占用, 正在重试: TolvaServer1.exe".
    static QString fileHeldText(const QString &fileName);
    // The right-hand status while a download of known size runs: "3.2 MB/s  剩余 1 分 05 秒";
    // the speed alone without an estimate (secondsLeft < 0); empty without a speed.
    static QString rateText(double bytesPerSecond, qint64 secondsLeft);

    static QString knownProgressStyle();
    static QString unknownSizeStyle();
    static QString completeStyle();
    static QString retryPendingStyle();
    static QString failedStyle();

    // Bar width for a share of the track, truncated toward zero.
    static int knownProgressWidth(int trackWidth, double percent);
    // Advances the process-wide pulse by one step and returns the bar width for it.
    static int nextPulseWidth(int trackWidth);
};
