#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QIODevice;

// The BLAKE2b-512 hash that a prehashed minisign signature covers, computed piece by
// piece while the package is written, so that checking a large package needs no second
// read of it. A resumed download first hashes the bytes already on disk with addFile().
class PackageHasher
{
public:
    static constexpr int HashSize = 64;

    PackageHasher();
    ~PackageHasher();
    PackageHasher(PackageHasher &&other) noexcept;
    PackageHasher &operator=(PackageHasher &&other) noexcept;
    PackageHasher(const PackageHasher &) = delete;
    PackageHasher &operator=(const PackageHasher &) = delete;

    // Starts over, as for a download that restarts from its first byte.
    void reset();

    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }

    // Adds the whole current contents of a file; false when it cannot be read to its end
    // (the hash then covers what was read).
    bool addFile(const QString &path);
    // Adds what device yields from its current position to its end; false on a read error.
    bool addData(QIODevice &device);

    // The number of bytes hashed since construction or the last reset().
    qint64 bytesHashed() const;

    // The hash of everything added so far; more data may still be added afterwards.
    QByteArray result() const;

    // The hash of a whole file, or an empty array when it cannot be read.
    static QByteArray hashFile(const QString &path);

private:
    struct State;
    std::unique_ptr<State> d;
};
