#include "stagingfolder.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace

StagingFolder::StagingFolder(const QString &outFolder, std::unique_ptr<QTemporaryDir> folder)
    : outFolder(outFolder)
    , folder(std::move(folder))
{
}

std::optional<StagingFolder> StagingFolder::create(const QString &outFolder, QString *error)
{
    if (!QDir().mkpath(outFolder)) {
        *error = QStringLiteral("cannot create the folder %1").arg(outFolder);
        return std::nullopt;
    }
    auto folder = std::make_unique<QTemporaryDir>(QDir(outFolder).filePath(QStringLiteral(".tolva-publish-XXXXXX")));
    if (!folder->isValid()) {
        *error = QStringLiteral("cannot write into the folder %1: %2").arg(outFolder, folder->errorString());
        return std::nullopt;
    }
    return StagingFolder(outFolder, std::move(folder));
}

QString StagingFolder::filePath(const QString &name) const
{
    return folder->filePath(name);
}

bool StagingFolder::write(const QString &name, const QByteArray &bytes, QString *error) const
{
    const QString path = filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
            || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool StagingFolder::moveIntoPlace(const QStringList &names, QString *error) const
{
    for (const QString &name : names) {
        std::error_code failure;
        // Replaces an earlier file of the name in one step, on Windows as well.
        std::filesystem::rename(nativePath(filePath(name)), nativePath(outFolder + '/' + name), failure);
        if (failure) {
            *error = QStringLiteral("cannot move %1 into %2: %3")
                             .arg(name, outFolder, QString::fromStdString(failure.message()));
            return false;
        }
    }
    return true;
}
