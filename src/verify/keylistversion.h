#pragma once

#include <QString>

#include <optional>

// The version of the newest key list this installation has accepted, kept in a hidden file
// inside the installation folder beside the package's timestamp. Hidden files stay in place
// when the previous installation is moved aside, so the value survives every update and
// refuses a key list rolled back to one that an earlier key list replaced.
class KeyListVersion
{
public:
    explicit KeyListVersion(const QString &installFolder);

    QString filePath() const { return path; }

    struct Reading
    {
        bool readable = true;          // false: the file is there but holds no version
        std::optional<qint64> version; // nothing when no key list was accepted yet
    };
    Reading read() const;

    // Replaces the file as a whole; false when it cannot be written.
    bool write(qint64 version) const;

private:
    QString path;
};
