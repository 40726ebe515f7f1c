#pragma once

#include <QByteArray>
#include <QVector>

#include <optional>

// The version a vendor gives a release ("version:1.4.2" in its signature's trusted comment):
// one to four whole numbers separated by dots, compared part by part as numbers, a missing
// part counting as 0 (1.4 is 1.4.0). A part is at most nine digits and has no leading zero, so
// that one version has one spelling.
class ReleaseVersion
{
public:
    static constexpr int MaximumParts = 4;
    static constexpr int MaximumPartDigits = 9;
    static constexpr int MaximumLength = MaximumParts * (MaximumPartDigits + 1) - 1;

    // Nothing for anything but such a version.
    static std::optional<ReleaseVersion> parse(const QByteArray &text);

    // As it was written.
    const QByteArray &text() const { return m_text; }

    // Below zero, zero or above zero as this version is lower than, the same as or higher
    // than other.
    int compare(const ReleaseVersion &other) const;

    bool operator<(const ReleaseVersion &other) const { return compare(other) < 0; }
    bool operator<=(const ReleaseVersion &other) const { return compare(other) <= 0; }
    bool operator==(const ReleaseVersion &other) const { return compare(other) == 0; }
    bool operator!=(const ReleaseVersion &other) const { return compare(other) != 0; }

private:
    QByteArray m_text;
    QVector<quint32> m_parts;
};
