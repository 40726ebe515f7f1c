#pragma once

#include <QString>

class QFile;

// Appends every message of the process to <folder>/TolvaUpdate.log while it exists, one line
// each with the local date and time to the millisecond, in UTF-8: the debug output, which is
// still passed on to the handler installed before, and the lines of the lcSupport category,
// which go to the file alone. One message is one line: a control character in it (a line
// break, a terminal escape, whatever text from outside brought) is written as an escape
// ("\n", "\x1b", "\u202e"); what goes on to the handler before is the message as it was. A file past RotationBytes when the log starts is renamed to
// TolvaUpdate.1.log, replacing the one before. A log that cannot be written is left out
// silently: it never changes what the program does.
//
// One at a time, made on the main thread before any other thread logs.
class SupportLog
{
public:
    static constexpr qint64 RotationBytes = 1024 * 1024;

    explicit SupportLog(const QString &folder);
    ~SupportLog();
    SupportLog(const SupportLog &) = delete;
    SupportLog &operator=(const SupportLog &) = delete;

    static QString fileName();
    static QString olderFileName();

    QString filePath() const { return path; }
    // Whether lines reach the file; false when it could not be opened.
    bool isWriting() const;

    // While one lives on a thread, the bare "true" and "false" debug lines of that thread (one
    // for each file the swap moves aside, thousands for a game) reach the debug output as
    // always but not the file: whoever makes one writes their summary to the file instead.
    class PerFileLinesSummarized
    {
    public:
        PerFileLinesSummarized();
        ~PerFileLinesSummarized();
        PerFileLinesSummarized(const PerFileLinesSummarized &) = delete;
        PerFileLinesSummarized &operator=(const PerFileLinesSummarized &) = delete;

    private:
        bool wasSummarizing;
    };

private:
    QString path;
};
