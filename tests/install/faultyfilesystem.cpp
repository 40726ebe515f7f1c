#include "faultyfilesystem.h"

#include <QFile>

void FaultyFileSystem::setFault(Fault fault, int step)
{
    m_fault = fault;
    m_faultStep = step;
}

bool FaultyFileSystem::step(const QString &operation, const QString &path)
{
    ++m_steps;
    if (beforeStep)
        beforeStep(operation, path);
    m_lastFailureHeld = heldWhen && heldWhen(operation, path);
    const bool fails = m_lastFailureHeld || (failWhen && failWhen(operation, path))
            || (m_fault == Fault::FailOnce && m_steps == m_faultStep)
            || (m_fault == Fault::DieFrom && m_steps >= m_faultStep);
    m_log += operation + QLatin1Char(' ') + path + (fails ? QStringLiteral(" FAILED") : QString());
    return !fails;
}

qint64 FaultyFileSystem::availableBytes(const QString &path) const
{
    return reportedAvailableBytes != -2 ? reportedAvailableBytes
                                        : InstallFileSystem::availableBytes(path);
}

bool FaultyFileSystem::makeFolder(const QString &path)
{
    return step(QStringLiteral("makeFolder"), path) && InstallFileSystem::makeFolder(path);
}

bool FaultyFileSystem::removeFolder(const QString &path)
{
    return step(QStringLiteral("removeFolder"), path) && InstallFileSystem::removeFolder(path);
}

bool FaultyFileSystem::removeEntry(const QString &path)
{
    return step(QStringLiteral("removeEntry"), path) && InstallFileSystem::removeEntry(path);
}

bool FaultyFileSystem::removeTree(const QString &path)
{
    return step(QStringLiteral("removeTree"), path) && InstallFileSystem::removeTree(path);
}

bool FaultyFileSystem::rename(const QString &from, const QString &to)
{
    return step(QStringLiteral("rename"), from + QStringLiteral(" -> ") + to)
            && InstallFileSystem::rename(from, to);
}

bool FaultyFileSystem::moveAcross(const QString &from, const QString &to)
{
    return step(QStringLiteral("moveAcross"), from + QStringLiteral(" -> ") + to)
            && InstallFileSystem::moveAcross(from, to);
}

bool FaultyFileSystem::copy(const QString &from, const QString &to)
{
    return step(QStringLiteral("copy"), from + QStringLiteral(" -> ") + to) && InstallFileSystem::copy(from, to);
}

bool FaultyFileSystem::writeDurably(const QString &path, const QByteArray &contents)
{
    return step(QStringLiteral("writeDurably"), path) && InstallFileSystem::writeDurably(path, contents);
}

bool FaultyFileSystem::append(QFile &file, const QByteArray &bytes, bool durably)
{
    return step(QStringLiteral("append"), file.fileName())
            && InstallFileSystem::append(file, bytes, durably);
}

bool FaultyFileSystem::sync(QFile &file)
{
    return step(QStringLiteral("sync"), file.fileName()) && InstallFileSystem::sync(file);
}

bool FaultyFileSystem::wasHeld(const QString &) const
{
    return m_lastFailureHeld;
}

// Each piece of data written is a step: failing one stops the extraction right there,
// leaving a partly written file behind, as a failed write does.
bool FaultyFileSystem::flushToDisk(const QString &folder)
{
    return step(QStringLiteral("flush"), folder) && InstallFileSystem::flushToDisk(folder);
}

ParallelUnpack::Result FaultyFileSystem::unpack(const PackageArchive &package, const QString &folder, int threads,
                                                const UnpackProgress &progress)
{
    if (!step(QStringLiteral("unpack"), folder))
        return { -19, QStringLiteral("the unpacking failed on purpose") };
    return InstallFileSystem::unpack(package, folder, threads, [this, &progress, &folder](qint64 written) {
        if (!step(QStringLiteral("unpacked"), folder))
            return false;
        if (whileUnpacking)
            return whileUnpacking(progress ? progress : UnpackProgress([](qint64) { return true; }), written);
        return !progress || progress(written);
    });
}
