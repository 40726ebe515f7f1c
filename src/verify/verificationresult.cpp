#include "verificationresult.h"

QString VerificationResult::userText() const
{
    switch (status) {
    case Status::Ok:
        return QString();
    case Status::Missing:
        return QStringLiteral("缺少安装包签名");
    case Status::TimestampUnreadable:
        return QStringLiteral("无法读取已安装版本的时间戳");
    default:
        return QStringLiteral("安装包签名无效");
    }
}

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
    case Status::TimestampUnreadable:
        return QStringLiteral("installed timestamp unreadable");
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
