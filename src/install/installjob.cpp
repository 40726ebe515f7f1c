#include "installjob.h"

#include "install/packageinstaller.h"

#include <QMetaObject>
#include <QThread>

namespace {

// Often enough for a smooth bar, rarely enough not to flood the window's event queue.
constexpr qint64 ReportIntervalMs = 40;

} // namespace

InstallJob::InstallJob(const InstallLocations &locations, const PackageArchive &package,
                       InstallFileSystem *fileSystem, QObject *parent)
    : QObject(parent)
    , m_package(package)
    , m_installer(new PackageInstaller(locations, fileSystem))
{
    qRegisterMetaType<InstallResult>();
    m_installer->setProgressHandler([this](qint64 unpacked, qint64 total) {
        reportProgress(unpacked, total);
    });
    setHeldFilePatience(PatientFileSystem::DefaultPatienceMs);
}

void InstallJob::setHeldFilePatience(int milliseconds)
{
    m_installer->setHeldFileHandler([this](const QString &fileName) {
        QMetaObject::invokeMethod(this, [this, fileName] { emit fileHeld(fileName); }, Qt::QueuedConnection);
    }, milliseconds);
}

InstallJob::~InstallJob()
{
    // Nobody is left to go on after the installation: an unpacking stops, a swap runs out.
    cancel();
    wait();
}

void InstallJob::setProvenRecords(const ProvenRecords &records)
{
    m_installer->setProvenRecords(records);
}

void InstallJob::setFlushStagedFiles(bool flush)
{
    m_installer->setFlushStagedFiles(flush);
}

void InstallJob::holdBeforeSwap()
{
    m_installer->holdBeforeSwap();
}

void InstallJob::proceed(const ProvenRecords &records)
{
    m_installer->proceed(records);
}

void InstallJob::start()
{
    if (m_thread)
        return;
    m_thread = QThread::create([this] { m_result = m_installer->install(m_package); });
    m_thread->setParent(this);
    // Reported once the thread has ended, so that a receiver finds the job no longer running.
    connect(m_thread, &QThread::finished, this, [this] {
        m_thread->wait();
        emit finished(m_result);
    });
    m_thread->start();
}

bool InstallJob::isRunning() const
{
    return m_thread && m_thread->isRunning();
}

bool InstallJob::cancel()
{
    return m_installer->cancel();
}

bool InstallJob::isSwapping() const
{
    return m_installer->isSwapping();
}

void InstallJob::wait()
{
    if (m_thread)
        m_thread->wait();
}

void InstallJob::reportProgress(qint64 unpackedBytes, qint64 totalBytes)
{
    const bool boundary = unpackedBytes == 0 || unpackedBytes >= totalBytes;
    if (!boundary && m_sinceReport.isValid() && m_sinceReport.elapsed() < ReportIntervalMs)
        return;
    m_sinceReport.start();
    // Queued to the job's thread: emitted there, in order.
    QMetaObject::invokeMethod(this, [this, unpackedBytes, totalBytes] {
        emit progress(unpackedBytes, totalBytes);
    }, Qt::QueuedConnection);
}
