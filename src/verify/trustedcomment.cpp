#include "trustedcomment.h"

#include <QSet>

namespace {

constexpr int MaximumTimeDigits = 18;

} // namespace

std::optional<qint64> TrustedComment::parseTime(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > MaximumTimeDigits)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return text.toLongLong();
}

TrustedComment TrustedComment::parse(const QByteArray &text)
{
    TrustedComment comment;
    QSet<QByteArray> seen;
    for (const QByteArray &item : text.simplified().split(' ')) {
        const int colon = item.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = item.left(colon);
        const QByteArray value = item.mid(colon + 1);
        const bool known = name == "timestamp" || name == "expires" || name == "product" || name == "channel"
                || name == "version";
        if (!known)
            continue;
        if (seen.contains(name)) {
            comment.m_error = QStringLiteral("the trusted comment names %1 twice").arg(QString::fromLatin1(name));
            continue;
        }
        seen.insert(name);
        if (name == "timestamp") {
            comment.m_timestamp = parseTime(value);
        } else if (name == "expires") {
            comment.m_expires = parseTime(value);
            if (!comment.m_expires && comment.m_error.isEmpty())
                comment.m_error = QStringLiteral("the expiry '%1' is not a time")
                                          .arg(QString::fromLatin1(value.left(40)));
        } else if (name == "version") {
            comment.m_version = ReleaseVersion::parse(value);
            if (!comment.m_version && comment.m_error.isEmpty())
                comment.m_error = QStringLiteral("the version '%1' is not a release version")
                                          .arg(QString::fromLatin1(value.left(40)));
        } else if (name == "product") {
            comment.m_product = value;
        } else {
            comment.m_channel = value;
        }
    }
    return comment;
}
