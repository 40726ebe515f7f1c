#include "packagefeed.h"

#include "install/growingpackage.h"

void PackageFeed::written(qint64 bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_written = bytes;
    if (m_package)
        m_package->setWritten(bytes);
}

void PackageFeed::restarted()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing written yet: nothing could have been read of the body that starts again.
    if (m_written == 0)
        return;
    m_written = 0;
    if (m_package)
        m_package->abandon();
    m_package.reset();
}

void PackageFeed::attach(const std::shared_ptr<GrowingPackage> &package)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_package = package;
    m_package->setWritten(m_written);
}

void PackageFeed::detach()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_package.reset();
}

qint64 PackageFeed::writtenSoFar() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}
