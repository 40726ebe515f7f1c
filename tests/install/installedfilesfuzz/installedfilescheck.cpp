#include "installedfilescheck.h"

#include "install/installedfiles.h"
#include "install/installfolders.h"

#include <QByteArrayList>
#include <QSet>

namespace {

std::string checkAccepted(const QByteArray &text, const QStringList &files)
{
    if (text.size() > InstalledFiles::MaximumFileSize)
        return "a record over the size limit was accepted";
    QSet<QString> keys;
    for (const QString &file : files) {
        if (!InstallFolders::isCleanRelativePath(file))
            return "a path outside the installation was accepted: " + file.toStdString();
        if (keys.contains(InstalledFiles::keyOf(file)))
            return "a file named twice was accepted: " + file.toStdString();
        keys.insert(InstalledFiles::keyOf(file));
    }
    if (InstalledFiles::serialize(files) != text)
        return "an accepted record is not the writer's text for its files";
    return std::string();
}

// The input's lines as paths (those a record may name, each once), written and read back.
std::string checkRoundTrip(const QByteArray &input)
{
    QStringList files;
    QSet<QString> keys;
    for (const QByteArray &line : input.split('\n')) {
        const QString path = QString::fromUtf8(line);
        if (InstallFolders::isCleanRelativePath(path) && !keys.contains(InstalledFiles::keyOf(path))) {
            keys.insert(InstalledFiles::keyOf(path));
            files += path;
        }
    }
    QString problem;
    const std::optional<QStringList> read = InstalledFiles::parse(InstalledFiles::serialize(files), &problem);
    if (!read)
        return "the writer's record was refused: " + problem.toStdString();
    if (*read != files)
        return "the writer's record reads back as other files";
    return std::string();
}

} // namespace

std::string checkInstalledFiles(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    QString problem;
    const std::optional<QStringList> files = InstalledFiles::parse(input, &problem);
    const std::string accepted = files ? checkAccepted(input, *files)
                                       : problem.isEmpty() ? "a record was refused without a reason" : std::string();
    return accepted.empty() ? checkRoundTrip(input) : accepted;
}
