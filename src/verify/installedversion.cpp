/*
 * Keeps the version of the installed release in one small file in the installation folder, and
 * reads it back as nothing recorded, a version, or a file that yields none.
 */
#include "installedversion.h"

#include "recordedfile.h"

namespace InstalledVersion {

QString filePath(const QString &installFolder)
{
    return installFolder + QStringLiteral("/.package-version");
}

Recorded recorded(const QString &installFolder)
{
    Recorded reading;
    const QString path = filePath(installFolder);
    // The longest version and a line end; anything longer was not written by this program.
    const RecordedFile::Line line = RecordedFile::read(path, ReleaseVersion::MaximumLength + 2);
    // A missing file is no error: readable stays true and value empty, which callers can tell from
    // a damaged record.
    if (!line.present)
        return reading;
    reading.value = ReleaseVersion::parse(line.text);
    reading.readable = reading.value.has_value();
    if (!line.opened)
        reading.problem = QStringLiteral("cannot read ") + path;
    else if (!reading.readable)
        reading.problem = path + QStringLiteral(" holds no version");
    return reading;
}

bool write(const QString &installFolder, const QByteArray &version)
{
    return RecordedFile::write(filePath(installFolder), version);
}

} // namespace InstalledVersion
