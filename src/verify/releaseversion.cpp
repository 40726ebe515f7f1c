/*
 * Parses dotted versions strictly into numbers and compares them from left to right, keeping the
 * text as written beside them.
 */
#include "releaseversion.h"

#include <QList>

namespace {

bool isDigits(const QByteArray &part)
{
    for (const char c : part) {
        if (c < '0' || c > '9')
            return false;
    }
    return !part.isEmpty();
}

} // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > MaximumLength)
        return std::nullopt;
    // split() keeps empty parts, so "1..2" and "1.2." yield one that isDigits() refuses.
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() > MaximumParts)
        return std::nullopt;
    ReleaseVersion version;
    version.m_text = text;
    for (const QByteArray &part : parts) {
        if (!isDigits(part) || part.size() > MaximumPartDigits || (part.size() > 1 && part.front() == '0'))
            return std::nullopt;
        // Nine digits make at most 999999999, which fits in a quint32.
        version.m_parts.append(part.toUInt());
    }
    return version;
}

int ReleaseVersion::compare(const ReleaseVersion &other) const
{
    for (int i = 0; i < MaximumParts; ++i) {
        // For 1.4 against 1.4.1 the third parts read 0 and 1, so the result is -1.
        const quint32 mine = m_parts.value(i, 0);
        const quint32 theirs = other.m_parts.value(i, 0);
        if (mine != theirs)
            return mine < theirs ? -1 : 1;
    }
    return 0;
}
