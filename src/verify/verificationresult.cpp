#include "verificationresult.h"

QString VerificationResult::debugLine() const
{
    QString line = QStringLiteral("Package signature: ") + statusName(status);
    if (!detail.isEmpty())
        line += QStringLiteral(": ") + detail;
    return line;
}

QString VerificationResult::statusName(Status status)
{
    switch (status) {
    case Status::Ok:
        return QStringLiteral("ok");
    case Status::Missing:
        return QStringLiteral("missing");
    case Status::Malformed:
        return QStringLiteral("malformed");
    case Status::WrongKeyId:
        return QStringLiteral("wrong key id");
    case Status::BadSignature:
        return QStringLiteral("bad signature");
    case Status::BadTrustedComment:
        return QStringLiteral("bad trusted comment");
    case Status::OlderThanInstalled:
        return QStringLiteral("older than installed");
    case Status::NoTimestamp:
        return QStringLiteral("no timestamp");
    }
    return QString();
}

VerificationResult VerificationResult::failure(Status status, const QString &detail)
{
    VerificationResult result;
    result.status = status;
    result.detail = detail;
    return result;
}
