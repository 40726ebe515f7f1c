#pragma once

#include <QString>

#include <atomic>
#include <memory>

class GrowingPackage;
typedef struct zip zip_t;

// The package an installation reads: a complete ZIP file, or one still being downloaded (see
// GrowingPackage), whose reads wait for the download.
class PackageArchive
{
public:
    // A complete file.
    PackageArchive(const QString &path); // NOLINT(google-explicit-constructor): a path is a package
    explicit PackageArchive(std::shared_ptr<GrowingPackage> growing);

    // The file, or where a growing package goes once complete.
    QString path() const;
    bool isGrowing() const { return m_growing != nullptr; }
    // Bytes still to be written to the disk before the package is complete there.
    qint64 bytesToArrive() const;

    // Opens it read-only, or nullptr when it is no ZIP archive; the caller closes it. Reads
    // that wait for a growing package's bytes fail once *stop is true and wakeReaders() is
    // called.
    zip_t *open(const std::atomic<bool> *stop = nullptr) const;
    void wakeReaders() const;
    // Every read of a growing package fails from now on: the installation stops.
    void abandon() const;

private:
    QString m_path;
    std::shared_ptr<GrowingPackage> m_growing;
};
