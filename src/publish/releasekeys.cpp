#include "releasekeys.h"

#include "smallfile.h"

#include <QFileInfo>

#include <algorithm>

namespace ReleaseKeys {

namespace {

bool containsKey(const std::vector<MinisignKey> &keys, const MinisignKey::KeyId &id)
{
    return std::any_of(keys.cbegin(), keys.cend(), [&id](const MinisignKey &key) { return key.keyId() == id; });
}

} // namespace

std::optional<KeyList> read(const QString &outFolder, QString *error)
{
    error->clear();
    const QString path = outFolder + '/' + KeyListName;
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QString why;
    const std::optional<QByteArray> text = SmallFile::read(path, KeyList::MaximumFileSize, &why);
    std::optional<KeyList> list = text ? KeyList::parse(*text, &why) : std::nullopt;
    if (!list)
        *error = QStringLiteral("%1: %2").arg(path, why);
    return list;
}

QString signerProblem(const KeyList &list, const MinisignKey::KeyId &key, const QString &outFolder)
{
    if (containsKey(list.releaseKeys(), key))
        return QString();
    return QStringLiteral("key %1 is not a release key of %2/%3: updaters would refuse what it signs")
            .arg(MinisignKey::keyIdText(key), outFolder, QLatin1String(KeyListName));
}

} // namespace ReleaseKeys
