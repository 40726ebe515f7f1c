#include "keylist.h"

#include "trustedcomment.h"

#include <QList>
#include <QSet>

namespace {

const QByteArray FormatLine = QByteArrayLiteral("tolva-keys 1");

QByteArray keyIdBytes(const MinisignKey &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.keyId().data()), MinisignKey::KeyIdSize);
}

} // namespace

std::optional<KeyList> KeyList::parse(const QByteArray &file, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<KeyList> {
        if (error)
            *error = reason;
        return std::nullopt;
    };

    if (file.size() > MaximumFileSize)
        return fail(QStringLiteral("key list of %1 bytes, more than the %2 allowed")
                            .arg(file.size()).arg(MaximumFileSize));

    KeyList list;
    bool formatSeen = false;
    bool versionSeen = false;
    QSet<QByteArray> keyIds;
    const QList<QByteArray> lines = file.split('\n');
    for (int number = 1; number <= lines.size(); ++number) {
        const QByteArray line = lines.at(number - 1).simplified();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QString where = QStringLiteral("line %1: ").arg(number);
        if (!formatSeen) {
            if (line != FormatLine)
                return fail(where + QStringLiteral("not a key list of format 1"));
            formatSeen = true;
            continue;
        }
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 2)
            return fail(where + QStringLiteral("not a keyword and one value"));
        const QByteArray &keyword = words.at(0);
        const QByteArray &value = words.at(1);

        if (keyword == "version" || keyword == "lower-timestamp-floor") {
            const std::optional<qint64> parsed = TrustedComment::parseTime(value);
            if (!parsed)
                return fail(where + QStringLiteral("%1 is not a number").arg(QString::fromLatin1(keyword)));
            if (keyword == "version") {
                if (versionSeen)
                    return fail(where + QStringLiteral("a second version"));
                versionSeen = true;
                list.m_version = *parsed;
            } else {
                if (list.m_timestampFloor)
                    return fail(where + QStringLiteral("a second timestamp floor"));
                list.m_timestampFloor = parsed;
            }
        } else if (keyword == "release" || keyword == "revoked") {
            QString keyError;
            const std::optional<MinisignKey> key = MinisignKey::parse(value, &keyError);
            if (!key)
                return fail(where + keyError);
            // A key id names one key: a signature names only the id.
            if (keyIds.contains(keyIdBytes(*key)))
                return fail(where + QStringLiteral("key %1 is listed twice").arg(MinisignKey::keyIdText(key->keyId())));
            keyIds.insert(keyIdBytes(*key));
            (keyword == "release" ? list.m_release : list.m_revoked).push_back(*key);
        } else {
            return fail(where + QStringLiteral("unknown keyword"));
        }
    }
    if (!formatSeen)
        return fail(QStringLiteral("the key list is empty"));
    if (!versionSeen)
        return fail(QStringLiteral("the key list has no version"));
    if (list.m_release.empty())
        return fail(QStringLiteral("the key list names no release key"));
    return list;
}
