#pragma once

#include "install/installfilesystem.h"

#include <QStringList>

#include <functional>

// The installation's file system with faults on demand. Every operation that changes
// something is one numbered step (from 1), and so is every piece of an unpacking; a step
// can fail once, or the file system can "die" at a step, failing it and every step after
// it, as a process killed there would do nothing more.
class FaultyFileSystem : public InstallFileSystem
{
public:
    enum class Fault { None, FailOnce, DieFrom };

    void setFault(Fault fault, int step);
    // Fails every step for which the predicate (operation name, path) holds.
    std::function<bool(const QString &operation, const QString &path)> failWhen;
    // Fails every step for which the predicate holds as one refused because another program
    // holds the file: wasHeld() then says so.
    std::function<bool(const QString &operation, const QString &path)> heldWhen;
    // Called before every step, e.g. to cancel at a chosen moment.
    std::function<void(const QString &operation, const QString &path)> beforeStep;
    // When set, answers in place of the installer's progress handler at every piece of an
    // unpacking, given that handler (which answers whether to go on) and the bytes written so
    // far: a test can hold the unpacking at a piece until the installer says stop.
    std::function<bool(const UnpackProgress &goOn, qint64 written)> whileUnpacking;
    // When set (not -2), reported as the available bytes.
    qint64 reportedAvailableBytes = -2;

    int stepCount() const { return m_steps; }
    // "operation path" for every step so far; a failed one ends in " FAILED".
    QStringList steps() const { return m_log; }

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
    // A step of its own, "sync <file>", also inside writeDurably() and a durable append().
    bool sync(QFile &file) override;
    bool flushToDisk(const QString &folder) override;
    ParallelUnpack::Result unpack(const PackageArchive &package, const QString &folder, int threads,
                                  const UnpackProgress &progress) override;
    bool wasHeld(const QString &path) const override;

private:
    bool step(const QString &operation, const QString &path);

    Fault m_fault = Fault::None;
    int m_faultStep = 0;
    int m_steps = 0;
    bool m_lastFailureHeld = false;
    QStringList m_log;
};
