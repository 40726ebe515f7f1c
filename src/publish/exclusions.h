#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// What a publication leaves out of the package: shell patterns (*, ?, [...]) on paths relative
// to the published folder, with forward slashes. A pattern without a slash is matched against
// the name of every file and folder at any depth ("*.log", "Thumbs.db"); one with a slash
// against the whole relative path ("data/cache/*"; a leading slash is allowed). A pattern ending
// in a slash matches folders only. * and ? never match a slash; case counts. A folder left out
// takes everything below it along. By default the folders of version control (.git, .svn, .hg,
// .bzr, CVS, _darcs) are left out too, wherever they are.
class Exclusions
{
public:
    // Nothing, with the reason in error, for an empty pattern.
    static std::optional<Exclusions> make(const QStringList &patterns, bool versionControl, QString *error);

    // Why relativePath is left out ("--exclude '*.log'", "version control"), empty when it is
    // not.
    QString match(const QString &relativePath, bool folder) const;

private:
    struct Pattern
    {
        QString shown;
        QRegularExpression expression;
        bool wholePath = false;
        bool foldersOnly = false;
    };
    QVector<Pattern> patterns;
};
