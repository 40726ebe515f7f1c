/*
 * Builds results through factories that each fix the outcome and fill in what explains it, leaving
 * the other fields at their defaults. Two predicates then sort outcomes: package failures get the
 * error box, obstacles and write problems allow a retry, and installed or cancelled gets neither.
 */
#include "installresult.h"

InstallResult::InstallResult(Outcome outcome, const QString &path, const QString &detail, int zipCode)
    : m_outcome(outcome)
    , m_path(path)
    , m_detail(detail)
    , m_zipCode(zipCode)
{
}

// InstallSwap also returns this from single steps, such as making folders, where it means only
// that the step succeeded.
InstallResult InstallResult::installed()
{
    return InstallResult(Outcome::Installed, QString(), QString());
}

InstallResult InstallResult::cancelled()
{
    return InstallResult(Outcome::Cancelled, QString(), QStringLiteral("cancelled before the swap"));
}

InstallResult InstallResult::packageRefused(int zipCode, const QString &detail)
{
    return InstallResult(Outcome::PackageRefused, QString(), detail, zipCode);
}

InstallResult InstallResult::unpackFailed(int zipCode, const QString &detail)
{
    return InstallResult(Outcome::UnpackFailed, QString(), detail, zipCode);
}

InstallResult InstallResult::noSpace(qint64 neededBytes, qint64 availableBytes)
{
    InstallResult result(Outcome::NoSpace, QString(),
                         QStringLiteral("%1 bytes needed, %2 available").arg(neededBytes).arg(availableBytes));
    result.m_neededBytes = neededBytes;
    result.m_availableBytes = availableBytes;
    return result;
}

// InstallSwap uses this when an entry already stood at the destination; a new file that fails to
// move to a free path gives writeFailed.
InstallResult InstallResult::fileInUse(const QString &file, const QString &detail)
{
    return InstallResult(Outcome::FileInUse, file, detail);
}

InstallResult InstallResult::folderInTheWay(const QString &path)
{
    InstallResult result(Outcome::PathBlocked, path, QStringLiteral("a folder stands where a file goes: ") + path);
    // The three blocked-path factories share one outcome, so only the obstacle tells them apart
    // without reading the detail.
    result.m_obstacle = Obstacle::Folder;
    return result;
}

// InstallSwap also reports entries here that are neither file, folder nor link.
InstallResult InstallResult::fileInTheWay(const QString &path)
{
    InstallResult result(Outcome::PathBlocked, path, QStringLiteral("a file stands where a folder goes: ") + path);
    result.m_obstacle = Obstacle::File;
    return result;
}

InstallResult InstallResult::linkInTheWay(const QString &path)
{
    InstallResult result(Outcome::PathBlocked, path, QStringLiteral("a link stands where a folder goes: ") + path);
    result.m_obstacle = Obstacle::Link;
    return result;
}

InstallResult InstallResult::writeFailed(const QString &path, const QString &detail)
{
    return InstallResult(Outcome::WriteFailed, path, detail);
}

bool InstallResult::showsErrorBox() const
{
    return m_outcome == Outcome::PackageRefused || m_outcome == Outcome::UnpackFailed;
}

bool InstallResult::isRetryable() const
{
    switch (m_outcome) {
    case Outcome::NoSpace:
    case Outcome::FileInUse:
    case Outcome::PathBlocked:
    case Outcome::WriteFailed:
        return true;
    case Outcome::Installed:
    case Outcome::Cancelled:
    case Outcome::PackageRefused:
    case Outcome::UnpackFailed:
        return false;
    }
    // Reached only by a value outside the enumerators; a new outcome needs its own case above, or
    // it counts as not retryable.
    return false;
}
