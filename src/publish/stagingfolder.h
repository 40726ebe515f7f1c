#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// A hidden folder inside an output folder where a command writes its files in full before
// they take the place of the published ones, each in one rename. A failure before the renames
// leaves the output folder as it was; the folder goes with the object.
class StagingFolder
{
public:
    // Creates the output folder when needed, and the staging folder inside it.
    static std::optional<StagingFolder> create(const QString &outFolder, QString *error);

    QString filePath(const QString &name) const;

    // Writes a small file whole into the staging folder.
    bool write(const QString &name, const QByteArray &bytes, QString *error) const;

    // Renames the named files over those of the output folder, in the order given: a reader of
    // the output folder then never meets a file that was not written in full.
    bool moveIntoPlace(const QStringList &names, QString *error) const;

private:
    StagingFolder(const QString &outFolder, std::unique_ptr<QTemporaryDir> folder);

    QString outFolder;
    std::unique_ptr<QTemporaryDir> folder;
};
