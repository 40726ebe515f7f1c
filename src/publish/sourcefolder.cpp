#include "sourcefolder.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

bool listFolder(const QString &root, const QString &relative, const QString &excluded,
                QVector<SourceFolder::Item> &out, QString *error)
{
    QDir dir(relative.isEmpty() ? root : root + '/' + relative);
    const QFileInfoList infos = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                  | QDir::NoDotAndDotDot, QDir::NoSort);
    if (!dir.isReadable()) {
        *error = QStringLiteral("cannot list the folder %1").arg(dir.path());
        return false;
    }
    for (const QFileInfo &info : infos) {
        if (!excluded.isEmpty() && info.absoluteFilePath() == excluded)
            continue;
        const QString path = relative.isEmpty() ? info.fileName() : relative + '/' + info.fileName();
        SourceFolder::Item item;
        item.path = info.filePath();
        if (info.isDir()) {
            item.folder = true;
            item.name = path.toUtf8() + '/';
            out.append(item);
            if (!listFolder(root, path, excluded, out, error))
                return false;
        } else if (info.isFile()) {
            item.name = path.toUtf8();
            item.size = info.size();
#ifndef Q_OS_WIN
            item.executable = info.permission(QFileDevice::ExeOwner);
#endif
            out.append(item);
        } else {
            *error = QStringLiteral("%1 is neither a file nor a folder (a broken link or a device)").arg(info.filePath());
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<SourceFolder> SourceFolder::scan(const QString &root, const QString &excluded, QString *error)
{
    const QFileInfo info(root);
    if (!info.exists()) {
        *error = QStringLiteral("the folder %1 does not exist").arg(root);
        return std::nullopt;
    }
    if (!info.isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(root);
        return std::nullopt;
    }
    SourceFolder folder;
    if (!listFolder(info.absoluteFilePath(), QString(), excluded, folder.list, error))
        return std::nullopt;
    std::sort(folder.list.begin(), folder.list.end(),
              [](const Item &a, const Item &b) { return a.name < b.name; });
    return folder;
}

qint64 SourceFolder::totalSize() const
{
    qint64 total = 0;
    for (const Item &item : list)
        total += item.size;
    return total;
}
