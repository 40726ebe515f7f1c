#include "releasestatement.h"

#include "verify/trustedcomment.h"

#include <algorithm>

namespace {

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '+' || c == '-';
}

qint64 secondsPerUnit(QChar unit)
{
    switch (unit.unicode()) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 60 * 60;
    case 'd':
        return 24 * 60 * 60;
    default:
        return 0;
    }
}

} // namespace

QByteArray ReleaseStatement::trustedComment() const
{
    QByteArray text = "timestamp:" + QByteArray::number(timestamp);
    if (version)
        text += "\tversion:" + version->text();
    if (expires)
        text += "\texpires:" + QByteArray::number(*expires);
    if (!product.isEmpty())
        text += "\tproduct:" + product;
    if (!channel.isEmpty())
        text += "\tchannel:" + channel;
    return text;
}

std::optional<qint64> ReleaseStatement::parseLifetime(const QString &text, QString *error)
{
    const auto fail = [&](const QString &why) -> std::optional<qint64> {
        *error = QStringLiteral("'%1' is not a lifetime: %2").arg(text.left(40), why);
        return std::nullopt;
    };
    const qint64 unit = text.isEmpty() ? 0 : secondsPerUnit(text.back());
    if (unit == 0)
        return fail(QStringLiteral("a number and its unit are needed (s, m, h or d), as in 30d"));
    const std::optional<qint64> count = TrustedComment::parseTime(text.chopped(1).toLatin1());
    if (!count)
        return fail(QStringLiteral("a number and its unit are needed (s, m, h or d), as in 30d"));
    if (*count == 0 || *count > MaximumLifetime / unit)
        return fail(QStringLiteral("it must lie between 1s and %1d").arg(MaximumLifetime / (24 * 60 * 60)));
    return *count * unit;
}

std::optional<ReleaseVersion> ReleaseStatement::parseVersion(const QString &text, QString *error)
{
    std::optional<ReleaseVersion> version = ReleaseVersion::parse(text.toLatin1());
    if (!version)
        *error = QStringLiteral("'%1' is not a release version: one to %2 whole numbers separated by dots, "
                                "without leading zeros, as in 1.4.2")
                         .arg(text.left(40))
                         .arg(ReleaseVersion::MaximumParts);
    return version;
}

QString ReleaseStatement::nameProblem(const QByteArray &value)
{
    if (value.isEmpty())
        return QStringLiteral("it is empty");
    if (value.size() > MaximumNameLength)
        return QStringLiteral("it is longer than %1 characters").arg(MaximumNameLength);
    if (!std::all_of(value.cbegin(), value.cend(), isNameCharacter))
        return QStringLiteral("only letters, digits and . _ + - may name it");
    return QString();
}

QString ReleaseStatement::requestProblem(const std::optional<qint64> &lifetime, const std::optional<QByteArray> &product,
                                         const std::optional<QByteArray> &channel)
{
    if (lifetime && (*lifetime <= 0 || *lifetime > MaximumLifetime))
        return QStringLiteral("the lifetime of a signature lies between 1s and %1d").arg(MaximumLifetime / (24 * 60 * 60));
    for (const auto &[item, value] : { std::pair("product", product), std::pair("channel", channel) }) {
        const QString problem = value ? nameProblem(*value) : QString();
        if (!problem.isEmpty())
            return QStringLiteral("the %1 '%2' cannot be used: %3")
                    .arg(QLatin1String(item), QString::fromUtf8(value->left(80)), problem);
    }
    return QString();
}
