#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>

typedef struct zip zip_t;

// A package that is still being downloaded, read as a ZIP archive while it arrives: its tail
// (the central directory and the end records, fetched first by a request of its own) is held
// in memory, and every other byte is read from the file the download writes, once the
// download has written it. A read of bytes not yet written waits for them.
//
// The download's side (the flow, on its thread) reports how many bytes from the start of the
// file are written and, when the body it wrote is lost (the server's file changed), abandons
// the package; the installing thread reads it through open(). Every function is thread-safe.
class GrowingPackage
{
public:
    // bodyPath is the file the download writes; completePath where the complete body goes
    // (read from there once it has moved). tail holds the bytes from tailOffset to the end
    // of a package of size bytes.
    GrowingPackage(const QString &bodyPath, const QString &completePath, qint64 size,
                   qint64 tailOffset, const QByteArray &tail);

    qint64 size() const { return m_size; }
    qint64 tailOffset() const { return m_tailOffset; }
    const QByteArray &tail() const { return m_tail; }

    // Bytes from the start of the file that the download has written and flushed; never
    // goes back (a body that starts over abandons the package instead).
    void setWritten(qint64 bytes);
    qint64 written() const;
    // Every read fails from now on, a waiting one at once: the body it reads is gone, or the
    // installation stops.
    void abandon();
    bool isAbandoned() const;

    // Waits until the bytes before end are written; false once the package is abandoned, or
    // once *stop is true (when given).
    bool waitUntilWritten(qint64 end, const std::atomic<bool> *stop = nullptr) const;
    // Wakes the reads that wait, to look at their stop flag again.
    void wakeReaders() const;

    // Whether the complete file at path is this package: the same size, and the same tail as
    // the one the archive was read with.
    bool isSameAs(const QString &path) const;

    // The package as a libzip archive (read-only, from its tail and its file), or nullptr
    // when the tail is no ZIP archive's; the caller closes it. Its reads fail once *stop is
    // true and wakeReaders() is called, as they do once the package is abandoned.
    zip_t *open(const std::atomic<bool> *stop = nullptr) const;

    QString bodyPath() const { return m_bodyPath; }
    QString completePath() const { return m_completePath; }

private:
    const QString m_bodyPath;
    const QString m_completePath;
    const qint64 m_size;
    const qint64 m_tailOffset;
    const QByteArray m_tail;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    qint64 m_written = 0;
    bool m_abandoned = false;
};
