#include "httpfields.h"

#include <QLocale>
#include <QRegularExpression>

#include <limits>

namespace HttpFields {

ContentRange parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes[ \\t]+(\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch())
        return {};
    ContentRange range;
    range.first = match.captured(1).toLongLong();
    range.last = match.captured(2).toLongLong();
    range.total = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    return range.isValid() ? range : ContentRange();
}

QDateTime parseHttpDate(const QByteArray &value)
{
    // The one date format servers must send (the older two are for reading old mail).
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    if (date.isValid())
        date.setTimeSpec(Qt::UTC);
    return date;
}

Validators strongValidators(const QByteArray &etag, const QByteArray &lastModified, const QByteArray &date,
                            const QDateTime &received)
{
    Validators validators;
    const QByteArray tag = etag.trimmed();
    if (!tag.isEmpty() && !tag.startsWith("W/"))
        validators.etag = tag;
    const QDateTime modified = parseHttpDate(lastModified);
    QDateTime answered = parseHttpDate(date);
    if (!answered.isValid())
        answered = received;
    // At least a second between them, in dates of whole seconds: two apart.
    if (modified.isValid() && answered.isValid() && modified.secsTo(answered) >= 2)
        validators.lastModified = lastModified.trimmed();
    return validators;
}

int parseRetryAfter(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;

    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (digits.match(QString::fromLatin1(text)).hasMatch()) {
        bool ok = false;
        const qlonglong seconds = text.toLongLong(&ok);
        return ok ? int(qMin<qlonglong>(seconds, std::numeric_limits<int>::max()))
                  : std::numeric_limits<int>::max();
    }

    const QDateTime date = parseHttpDate(text);
    if (!date.isValid())
        return -1;
    const qint64 seconds = now.secsTo(date);
    return int(qBound<qint64>(0, seconds, std::numeric_limits<int>::max()));
}

} // namespace HttpFields
