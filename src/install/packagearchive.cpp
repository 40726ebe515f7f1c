#include "packagearchive.h"

#include "install/growingpackage.h"

#include <zip.h>

PackageArchive::PackageArchive(const QString &path)
    : m_path(path)
{
}

PackageArchive::PackageArchive(std::shared_ptr<GrowingPackage> growing)
    : m_path(growing->completePath())
    , m_growing(std::move(growing))
{
}

QString PackageArchive::path() const
{
    return m_path;
}

qint64 PackageArchive::bytesToArrive() const
{
    return m_growing ? m_growing->size() - m_growing->written() : 0;
}

zip_t *PackageArchive::open(const std::atomic<bool> *stop) const
{
    if (m_growing)
        return m_growing->open(stop);
    // Without ZIP_CHECKCONS: that check refuses valid archives with data descriptors or Zip64.
    return zip_open(m_path.toUtf8().constData(), ZIP_RDONLY, nullptr);
}

void PackageArchive::abandon() const
{
    if (m_growing)
        m_growing->abandon();
}

void PackageArchive::wakeReaders() const
{
    if (m_growing)
        m_growing->wakeReaders();
}
