#pragma once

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
    static QString unknownSizeText(qlonglong bytesRead);
    static QString completeText();
    // While the package unpacks: "正在安装: 45.0% (123.4/274.2 MB)".
    static QString installingText(qlonglong unpackedBytes, qlonglong totalBytes);
    static double installingPercent(qlonglong unpackedBytes, qlonglong totalBytes);

    static QString knownProgressStyle();
    static QString unknownSizeStyle();
    static QString completeStyle();

    // Bar width for a share of the track, truncated toward zero.
    static int knownProgressWidth(int trackWidth, double percent);
    // Advances the process-wide pulse by one step and returns the bar width for it.
    static int nextPulseWidth(int trackWidth);
};
