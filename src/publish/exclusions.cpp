#include "exclusions.h"

namespace {

const char *const VersionControlFolders[] = { ".git", ".svn", ".hg", ".bzr", "CVS", "_darcs" };

} // namespace

std::optional<Exclusions> Exclusions::make(const QStringList &given, bool versionControl, QString *error)
{
    Exclusions exclusions;
    for (const QString &text : given) {
        Pattern pattern;
        pattern.shown = QStringLiteral("--exclude '%1'").arg(text);
        QString glob = text;
        pattern.foldersOnly = glob.endsWith(QLatin1Char('/'));
        while (glob.endsWith(QLatin1Char('/')))
            glob.chop(1);
        while (glob.startsWith(QLatin1Char('/'))) {
            glob.remove(0, 1);
            pattern.wholePath = true;
        }
        pattern.wholePath = pattern.wholePath || glob.contains(QLatin1Char('/'));
        if (glob.isEmpty()) {
            *error = QStringLiteral("the pattern '%1' of --exclude matches nothing: give a name or a path").arg(text);
            return std::nullopt;
        }
        pattern.expression.setPattern(QRegularExpression::wildcardToRegularExpression(glob));
        if (!pattern.expression.isValid()) {
            *error = QStringLiteral("the pattern '%1' of --exclude cannot be read").arg(text);
            return std::nullopt;
        }
        exclusions.patterns.append(pattern);
    }
    if (versionControl) {
        for (const char *name : VersionControlFolders) {
            Pattern pattern;
            pattern.shown = QStringLiteral("version control");
            pattern.expression.setPattern(QRegularExpression::wildcardToRegularExpression(QLatin1String(name)));
            exclusions.patterns.append(pattern);
        }
    }
    return exclusions;
}

QString Exclusions::match(const QString &relativePath, bool folder) const
{
    const QString name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    for (const Pattern &pattern : patterns) {
        if (pattern.foldersOnly && !folder)
            continue;
        if (pattern.expression.match(pattern.wholePath ? relativePath : name).hasMatch())
            return pattern.shown;
    }
    return QString();
}
