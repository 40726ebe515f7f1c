#pragma once

#include <QString>

#include <optional>

// A number the installation keeps about itself in a hidden file of its own folder, as its
// line ("<digits>\n"). Hidden files stay in place when the previous installation is moved
// aside, so the number survives every update. A file that is there but cannot be read, or holds
// anything but a number this program wrote, is not the same as no file: it is unreadable, and
// nothing is known of the number.
class RecordedNumber
{
public:
    // fileName names a dot-file in folder; what says what the number is, for the problem text.
    RecordedNumber(const QString &folder, const char *fileName, const char *what);

    QString filePath() const { return path; }

    struct Reading
    {
        bool readable = true;         // false: the file is there but holds no number
        std::optional<qint64> value;  // nothing when none is recorded
        QString problem;              // why it is unreadable
    };
    Reading read() const;

    // Replaces the file as a whole; false when it cannot be written.
    bool write(qint64 value) const;

private:
    QString path;
    QString what;
};
