#include "packagehasher.h"

#include "sodiumsupport_p.h"

#include <QFile>

#include <sodium.h>

namespace {

// Large enough that reading a file costs no more calls than needed, small enough to
// stay out of the way of the memory a download may use.
constexpr qint64 ReadChunkSize = 1024 * 1024;

} // namespace

struct PackageHasher::State
{
    crypto_generichash_state hash;
    qint64 bytes = 0;
};

PackageHasher::PackageHasher()
    : d(std::make_unique<State>())
{
    SodiumSupport::ready();
    reset();
}

PackageHasher::~PackageHasher() = default;
PackageHasher::PackageHasher(PackageHasher &&other) noexcept = default;
PackageHasher &PackageHasher::operator=(PackageHasher &&other) noexcept = default;

void PackageHasher::reset()
{
    crypto_generichash_init(&d->hash, nullptr, 0, HashSize);
    d->bytes = 0;
}

void PackageHasher::addData(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    crypto_generichash_update(&d->hash, reinterpret_cast<const unsigned char *>(data),
                              static_cast<unsigned long long>(size));
    d->bytes += size;
}

bool PackageHasher::addFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return addData(file);
}

bool PackageHasher::addData(QIODevice &device)
{
    QByteArray chunk(int(ReadChunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 read = device.read(chunk.data(), chunk.size());
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        addData(chunk.constData(), read);
    }
}

qint64 PackageHasher::bytesHashed() const
{
    return d->bytes;
}

QByteArray PackageHasher::result() const
{
    // Finishing consumes the state, so finish a copy and keep the original going. The
    // copy lives on the heap: the state's 64-byte alignment is not kept on every
    // platform's stack.
    const auto copy = std::make_unique<State>(*d);
    QByteArray hash(HashSize, Qt::Uninitialized);
    crypto_generichash_final(&copy->hash, reinterpret_cast<unsigned char *>(hash.data()), HashSize);
    return hash;
}

QByteArray PackageHasher::hashFile(const QString &path)
{
    PackageHasher hasher;
    if (!hasher.addFile(path))
        return QByteArray();
    return hasher.result();
}
