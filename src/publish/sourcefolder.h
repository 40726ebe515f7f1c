#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <optional>

// What goes into a package: every folder and file below a root, by their paths relative to it
// (forward slashes, folders ending in one), sorted by the bytes of those paths so that the order
// never depends on the directory listing. Links are followed; hidden files are included.
class SourceFolder
{
public:
    struct Item
    {
        QByteArray name;
        QString path;
        bool folder = false;
        bool executable = false;
        qint64 size = 0;
    };

    // Lists root; fails with the reason when root is no folder or a folder below it cannot be
    // listed. Anything under excluded (a path below root) is left out.
    static std::optional<SourceFolder> scan(const QString &root, const QString &excluded, QString *error);

    const QVector<Item> &items() const { return list; }
    qint64 totalSize() const;

private:
    QVector<Item> list;
};
