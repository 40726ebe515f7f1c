#pragma once

#include <QtGlobal>

#include <memory>
#include <mutex>

class GrowingPackage;

// Tells the package being staged what the download has written of it, on the download's own
// thread, the moment each piece is in the file: an unpacking that waits for bytes goes on at
// once, and one that read a body the download then starts over is stopped before a single
// byte of the new body is written.
class PackageFeed
{
public:
    // On the download's thread: the bytes from the start of the file that are written.
    void written(qint64 bytes);
    // On the download's thread, before the body starts again from its first byte: once
    // anything was written, the attached package is abandoned and detached.
    void restarted();

    // The package that learns from now on what is written (and at once what is already).
    void attach(const std::shared_ptr<GrowingPackage> &package);
    void detach();
    qint64 writtenSoFar() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<GrowingPackage> m_package;
    qint64 m_written = 0;
};
