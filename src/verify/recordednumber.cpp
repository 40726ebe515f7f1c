#include "recordednumber.h"

#include "recordedfile.h"
#include "trustedcomment.h"

namespace {

// A number of 18 digits (every one fits in a qint64) and a line end; anything longer was not
// written by this program.
constexpr qint64 MaximumFileSize = 20;

} // namespace

RecordedNumber::RecordedNumber(const QString &folder, const char *fileName, const char *what)
    : path(folder + QLatin1Char('/') + QLatin1String(fileName)), what(QLatin1String(what))
{
}

RecordedNumber::Reading RecordedNumber::read() const
{
    Reading reading;
    const RecordedFile::Line line = RecordedFile::read(path, MaximumFileSize);
    if (!line.present)
        return reading;
    // Whatever was recorded is unknown unless the file holds a number this program wrote.
    reading.value = TrustedComment::parseTime(line.text);
    reading.readable = reading.value.has_value();
    if (!line.opened)
        reading.problem = QStringLiteral("cannot read ") + path;
    else if (!reading.readable)
        reading.problem = path + QStringLiteral(" holds no ") + what;
    return reading;
}

bool RecordedNumber::write(qint64 value) const
{
    return RecordedFile::write(path, QByteArray::number(value));
}
