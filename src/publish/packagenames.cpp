/*
 * Judges raw file names by what Windows makes of them, and makes names fit to print. A single name
 * goes through problem(), which runs its tests in turn and returns the reason of the first that
 * fails. The names of one folder go through collisions() together: grouped by case-folded text,
 * then compared pairwise for short names. printable() shares the control character test with
 * problem().
 */
#include "packagenames.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Decoding replaces malformed bytes by U+FFFD, so encoding again gives other bytes: a lone 0xFF
// comes back as EF BF BD and the comparison fails.
bool isValidUtf8(const QByteArray &name)
{
    return QString::fromUtf8(name).toUtf8() == name;
}

// The category also takes in DEL (0x7F) and the range 0x80 to 0x9F, which the first test alone
// would let through.
bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.category() == QChar::Other_Control;
}

bool hasControlCharacter(const QString &name)
{
    return std::any_of(name.cbegin(), name.cend(), isControl);
}

bool isDeviceName(const QString &name)
{
    // An extension does not free a device name, nor do spaces before it: nul.txt and "CON .log"
    // match, while CONSOLE and COM10 do not.
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])( *)(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
    return device.match(name).hasMatch();
}

// The parts of a name of the form Windows gives a short name: up to six characters, a tilde
// and a number, and an extension of up to three.
const QRegularExpression &shortNameForm()
{
    static const QRegularExpression form(QStringLiteral("^([^.~]{1,6})~[0-9]{1,6}(?:\\.([^.]{0,3}))?$"));
    return form;
}

// What Windows keeps of a long name for its short one: the base and the last extension,
// upper case, without spaces and dots.
void shortNameParts(const QString &name, QString *base, QString *extension)
{
    // A dot in first place starts no extension: .profile gives PROFILE and an empty extension,
    // a.b.txt gives AB and TXT.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QString head = dot > 0 ? name.left(dot) : name;
    *extension = dot > 0 ? name.mid(dot + 1).remove(QLatin1Char(' ')).left(3).toUpper() : QString();
    *base = head.remove(QLatin1Char(' ')).remove(QLatin1Char('.')).toUpper();
}

// Whether shortName may be the short name Windows gave other.
bool mayBeShortNameOf(const QString &shortName, const QString &other)
{
    // LONGFI~1.TXT against "Long file name.txt": the base LONGFILENAME starts with LONGFI and both
    // extensions are TXT, so it may be. The number after the tilde is not compared. Names equal
    // but for case are left to the grouping in collisions().
    const QRegularExpressionMatch parts = shortNameForm().match(shortName);
    if (!parts.hasMatch() || other.compare(shortName, Qt::CaseInsensitive) == 0)
        return false;
    QString base;
    QString extension;
    shortNameParts(other, &base, &extension);
    return base.startsWith(parts.captured(1).toUpper()) && extension == parts.captured(2).toUpper();
}

} // namespace

namespace PackageNames {

QString problem(const QByteArray &name)
{
    if (!isValidUtf8(name))
        return QStringLiteral("the name is not valid UTF-8");
    const QString text = QString::fromUtf8(name);
    if (hasControlCharacter(text))
        return QStringLiteral("the name holds a control character");
    for (const QChar c : QStringLiteral("<>:\"\\|?*")) {
        if (text.contains(c))
            return QStringLiteral("Windows allows no %1 in a file name").arg(c);
    }
    if (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(' ')))
        return QStringLiteral("the name ends in a dot or a space, which Windows drops");
    if (isDeviceName(text))
        return QStringLiteral("the name is a device on Windows");
    return QString();
}

QStringList collisions(const QVector<QByteArray> &names)
{
    QStringList texts;
    for (const QByteArray &name : names)
        texts += QString::fromUtf8(name);
    // Grouped by the name Windows sees, in the order of their first member.
    QHash<QString, int> groupOf;
    QVector<QStringList> groups;
    for (const QString &text : qAsConst(texts)) {
        // Readme.txt and README.TXT both fold to readme.txt and land in one group.
        const QString key = text.toCaseFolded();
        const auto found = groupOf.constFind(key);
        if (found == groupOf.constEnd()) {
            groupOf.insert(key, groups.size());
            groups.append({ text });
        } else {
            groups[*found] += text;
        }
    }
    QStringList found;
    for (const QStringList &group : qAsConst(groups)) {
        if (group.size() > 1)
            found += group.join(QStringLiteral(", "));
    }
    for (const QString &shortName : qAsConst(texts)) {
        for (const QString &other : qAsConst(texts)) {
            if (mayBeShortNameOf(shortName, other))
                found += QStringLiteral("%1, which may be the short name of %2").arg(shortName, other);
        }
    }
    return found;
}

QString printable(const QByteArray &name)
{
    QString text;
    const QString decoded = QString::fromUtf8(name);
    // Once one sequence is malformed, every byte outside printable ASCII is escaped, valid
    // sequences too: C3 A9 FF becomes \xc3\xa9\xff.
    if (decoded.toUtf8() != name) {
        for (const char c : name) {
            if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
                text += QStringLiteral("\\x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0'));
            else
                text += QLatin1Char(c);
        }
        return text;
    }
    for (const QChar c : decoded) {
        if (isControl(c))
            text += QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    return text;
}

} // namespace PackageNames
