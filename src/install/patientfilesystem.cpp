#include "patientfilesystem.h"

#include "log/logging.h"

#include <QFileInfo>
#include <QThread>

namespace {

constexpr int FirstWaitMs = 100;

} // namespace

PatientFileSystem::PatientFileSystem(InstallFileSystem &fileSystem, int patienceMs, HeldHandler onHeld)
    : m_fileSystem(fileSystem)
    , m_waits(waitsFor(patienceMs))
    , m_onHeld(std::move(onHeld))
{
}

QList<int> PatientFileSystem::waitsFor(int patienceMs)
{
    QList<int> waits;
    int left = patienceMs;
    for (int wait = FirstWaitMs; left > 0; wait *= 2) {
        waits += qMin(wait, left);
        left -= waits.last();
    }
    return waits;
}

// A step is tried again only when the file system says the file is held and nothing else is
// in the way: the target, when there is one, must still be free.
bool PatientFileSystem::patiently(const QString &path, const QString &target,
                                  const std::function<bool()> &step)
{
    if (step())
        return true;
    const QString fileName = QFileInfo(path).fileName();
    bool waited = false;
    bool done = false;
    for (int attempt = 0; !done && attempt < m_waits.size(); ++attempt) {
        if (!m_fileSystem.wasHeld(path)
            || (!target.isEmpty() && m_fileSystem.entryType(target) != EntryType::Missing))
            break;
        const int wait = m_waits.at(attempt);
        qCInfo(lcSupport).noquote() << "held:" << path << QStringLiteral("- trying again in %1 ms").arg(wait);
        if (!waited && m_onHeld)
            m_onHeld(fileName);
        waited = true;
        QThread::msleep(wait);
        done = step();
    }
    if (waited) {
        qCInfo(lcSupport).noquote() << (done ? "freed:" : "still held, given up:") << path;
        if (m_onHeld)
            m_onHeld(QString());
    }
    return done;
}

InstallFileSystem::EntryType PatientFileSystem::entryType(const QString &path) const
{
    return m_fileSystem.entryType(path);
}

qint64 PatientFileSystem::availableBytes(const QString &path) const
{
    return m_fileSystem.availableBytes(path);
}

bool PatientFileSystem::makeFolder(const QString &path)
{
    return m_fileSystem.makeFolder(path);
}

bool PatientFileSystem::removeFolder(const QString &path)
{
    return m_fileSystem.removeFolder(path);
}

bool PatientFileSystem::removeEntry(const QString &path)
{
    return patiently(path, QString(), [&] { return m_fileSystem.removeEntry(path); });
}

bool PatientFileSystem::removeTree(const QString &path)
{
    return m_fileSystem.removeTree(path);
}

bool PatientFileSystem::rename(const QString &from, const QString &to)
{
    return patiently(from, to, [&] { return m_fileSystem.rename(from, to); });
}

bool PatientFileSystem::moveAcross(const QString &from, const QString &to)
{
    return patiently(from, to, [&] { return m_fileSystem.moveAcross(from, to); });
}

bool PatientFileSystem::copy(const QString &from, const QString &to)
{
    return patiently(from, to, [&] { return m_fileSystem.copy(from, to); });
}

bool PatientFileSystem::writeDurably(const QString &path, const QByteArray &contents)
{
    return m_fileSystem.writeDurably(path, contents);
}

bool PatientFileSystem::append(QFile &file, const QByteArray &bytes, bool durably)
{
    return m_fileSystem.append(file, bytes, durably);
}

bool PatientFileSystem::sync(QFile &file)
{
    return m_fileSystem.sync(file);
}

bool PatientFileSystem::flushToDisk(const QString &folder)
{
    return m_fileSystem.flushToDisk(folder);
}

ParallelUnpack::Result PatientFileSystem::unpack(const PackageArchive &package, const QString &folder, int threads,
                                                 const UnpackProgress &progress)
{
    return m_fileSystem.unpack(package, folder, threads, progress);
}

bool PatientFileSystem::wasHeld(const QString &path) const
{
    return m_fileSystem.wasHeld(path);
}
