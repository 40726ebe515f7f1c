/*
 * Turns the outcome of a package check or an unpacking into one line of English. failure() joins
 * the label from entry() with a reason chosen by the failed step. For a refused name that reason
 * comes from nameRefusal(), which the check can also call directly. No state is kept between
 * calls.
 */
#include "entryreport.h"

#include <QVector>

#include <cstring>

namespace {

// The bytes the problem names, as text.
QString problemPart(const QString &name, const zip_name_problem &problem)
{
    // The problem's position and length count bytes of UTF-8, not QChars, so the cut is made on
    // the encoded name: in "é?" the question mark is at byte 2 but at QChar 1.
    const QByteArray bytes = name.toUtf8();
    return QString::fromUtf8(bytes.mid(int(problem.at), int(problem.length)));
}

QString codePoint(const QString &character)
{
    // Goes through UCS-4 so that a surrogate pair gives one code point. A tab is 9 in hexadecimal
    // and is padded to U+0009; an empty string gives U+0000.
    const uint value = character.isEmpty() ? 0 : character.toUcs4().value(0);
    return QStringLiteral("U+%1").arg(QString::number(value, 16).toUpper(), 4, QLatin1Char('0'));
}

QString stepText(const zip_extract_failure &failure, const QString &name)
{
    switch (failure.step) {
    case ZIP_STEP_NONE:
        break;
    case ZIP_STEP_DETAILS:
        return QStringLiteral("its details cannot be read");
    case ZIP_STEP_EMPTY_NAME:
        return QStringLiteral("an empty name");
    case ZIP_STEP_NAME:
        return EntryReport::nameRefusal(name, failure.name_problem);
    case ZIP_STEP_PATH:
        return QStringLiteral("a path longer than the system takes");
    case ZIP_STEP_FOLDER:
        return QStringLiteral("cannot make its folder");
    case ZIP_STEP_METHOD:
        return QStringLiteral("a compression method or an encryption that is not supported");
    case ZIP_STEP_CREATE:
        return QStringLiteral("cannot create the file");
    case ZIP_STEP_DATA:
        return QStringLiteral("damaged data (not the size or the CRC-32 the entry declares)");
    case ZIP_STEP_WRITE:
        return QStringLiteral("cannot write the file");
    case ZIP_STEP_STOPPED:
        return QStringLiteral("stopped");
    }
    // Reached for ZIP_STEP_NONE and for a value outside the enumeration.
    return QStringLiteral("failed");
}

} // namespace

QString EntryReport::entry(qint64 index, const QString &name)
{
    // The name goes in last, so a "%1" inside it is kept as text and not replaced by the index.
    return QStringLiteral("entry %1, \"%2\"").arg(index).arg(name);
}

QString EntryReport::nameRefusal(const QString &name, const zip_name_problem &problem)
{
    const QString part = problemPart(name, problem);
    switch (problem.fault) {
    case ZIP_NAME_ACCEPTED:
        break;
    case ZIP_NAME_CONTROL_CHARACTER:
        return QStringLiteral("a control character in its name (%1)").arg(codePoint(part));
    case ZIP_NAME_FORBIDDEN_CHARACTER:
        return QStringLiteral("a character Windows does not take in a file name ('%1')").arg(part);
    case ZIP_NAME_DEVICE:
        return QStringLiteral("a name Windows keeps for a device (\"%1\")").arg(part);
    case ZIP_NAME_DOTS_AND_SPACES:
        return QStringLiteral("a name of dots and spaces alone, which Windows cannot hold (\"%1\")").arg(part);
    }
    // An accepted name has no refusal, hence the empty string.
    return QString();
}

QString EntryReport::failure(const zip_extract_failure &failure)
{
    // A negative index means that no entry failed, and the report is empty.
    if (failure.index < 0)
        return QString();
    const QString name = failure.name ? QString::fromUtf8(failure.name) : QString();
    QString what = stepText(failure, name);
    // Zero means the system gave no reason of its own, so nothing is appended.
    if (failure.system_error != 0)
        what += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(failure.system_error)));
    return entry(failure.index, name) + QStringLiteral(": ") + what;
}
