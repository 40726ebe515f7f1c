#pragma once

#include <QByteArray>

#include <memory>

class PackageHasher;
class QIODevice;

// A PackageHasher fed on a thread of its own. The download's thread hands it every piece it
// has written and goes on at once, so that hashing a package overlaps its transfer instead of
// adding to it. Pieces are shared, not copied; when more than MaximumPendingBytes wait to be
// hashed, addData() waits for the hashing to catch up, so memory stays bounded.
//
// One thread adds (and resets); any thread may read result() once the adding thread is done.
class BackgroundHasher
{
public:
    // Some ten milliseconds of a download over the loopback: enough to ride out the hashing
    // thread's wake-ups. Where the hashing is the slower of the two, a larger queue would only
    // hold more of the package in memory (32 MiB took 35 to 45 MiB more at the peak).
    static constexpr qint64 MaximumPendingBytes = 8 * 1024 * 1024;

    BackgroundHasher();
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher &) = delete;
    BackgroundHasher &operator=(const BackgroundHasher &) = delete;

    // Starts over: pieces not yet hashed are dropped.
    void reset();

    void addData(const QByteArray &piece);
    // Reads device from its current position to its end and adds what it yields; false on a
    // read error.
    bool addData(QIODevice &device);

    // The bytes added since construction or the last reset(), hashed or not yet.
    qint64 bytesAdded() const;

    // Waits until every piece added has been hashed and returns the hasher, which holds the
    // hash of all of them.
    const PackageHasher &result() const;

private:
    struct Shared;
    std::unique_ptr<Shared> d;
};
