#pragma once

#include "install/installfilesystem.h"

#include <QList>

#include <functional>

// The installation's file system as the swap uses it: a file that cannot be moved aside,
// moved into place or removed because another program holds it for a moment (a virus
// scanner, a client that is closing) is tried again with growing waits, for up to the
// patience in all, before the step fails as it would at once. Every other operation, and
// every other failure, passes straight through to the file system it wraps.
//
// The waits block the calling thread: the swap runs on the installation's own.
class PatientFileSystem : public InstallFileSystem
{
public:
    static constexpr int DefaultPatienceMs = 10 * 1000;

    // Told the name of the file waited for when a wait begins, and an empty name once the
    // step has gone through or been given up.
    using HeldHandler = std::function<void(const QString &fileName)>;

    PatientFileSystem(InstallFileSystem &fileSystem, int patienceMs = DefaultPatienceMs,
                      HeldHandler onHeld = {});

    // The waits before the tries after the first, in milliseconds: doubling from 100, the
    // last one cut so that they add up to the patience.
    static QList<int> waitsFor(int patienceMs);

    EntryType entryType(const QString &path) const override;
    qint64 availableBytes(const QString &path) const override;
    bool makeFolder(const QString &path) override;
    bool removeFolder(const QString &path) override;
    bool removeEntry(const QString &path) override;
    bool removeTree(const QString &path) override;
    bool rename(const QString &from, const QString &to) override;
    bool moveAcross(const QString &from, const QString &to) override;
    bool copy(const QString &from, const QString &to) override;
    bool writeDurably(const QString &path, const QByteArray &contents) override;
    bool append(QFile &file, const QByteArray &bytes, bool durably) override;
    bool sync(QFile &file) override;
    bool flushToDisk(const QString &folder) override;
    ParallelUnpack::Result unpack(const PackageArchive &package, const QString &folder, int threads,
                                  const UnpackProgress &progress) override;
    bool wasHeld(const QString &path) const override;

private:
    bool patiently(const QString &path, const QString &target, const std::function<bool()> &step);

    InstallFileSystem &m_fileSystem;
    QList<int> m_waits;
    HeldHandler m_onHeld;
};
