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
    case Status::OlderVersion:
        return QStringLiteral("older version");
    case Status::BeforeBuildFloor:
        return QStringLiteral("signed before this build's floor");
    case Status::NoTimestamp:
        return QStringLiteral("no timestamp");
    case Status::RevokedKey:
        return QStringLiteral("revoked key");
    case Status::WrongProduct:
        return QStringLiteral("wrong product");
    case Status::WrongChannel:
        return QStringLiteral("wrong channel");
    case Status::NoExpiry:
        return QStringLiteral("no expiry");
    case Status::Expired:
        return QStringLiteral("expired");
    case Status::FromTheFuture:
        return QStringLiteral("from the future");
    case Status::KeyListMissing:
        return QStringLiteral("key list missing");
    case Status::KeyListMalformed:
        return QStringLiteral("key list malformed");
    case Status::KeyListUnsigned:
        return QStringLiteral("key list not signed by a root key");
    case Status::KeyListRolledBack:
        return QStringLiteral("key list rolled back");
    case Status::TimestampUnreadable:
        return QStringLiteral("installed timestamp unreadable");
    case Status::VersionUnreadable:
        return QStringLiteral("installed version unreadable");
    case Status::NoVersion:
        return QStringLiteral("no version");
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
