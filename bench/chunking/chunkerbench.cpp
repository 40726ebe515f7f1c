// Throughput of the content-defined chunker on one core (processor time of the thread), beside what else a chunked update
// does with the same bytes (BLAKE2b-256 of each chunk, CRC-32), on random and on text data.
#include "chunking/chunkindex.h"
#include "chunking/contentchunker.h"

#include <QByteArray>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>

#include <time.h>

namespace {

QByteArray randomBytes(qint64 size)
{
    std::mt19937_64 generator(42);
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 word = generator();
        std::memcpy(bytes.data() + i, &word, size_t(qMin<qint64>(8, size - i)));
    }
    return bytes;
}

QByteArray textBytes(qint64 size)
{
    std::mt19937_64 generator(43);
    QByteArray bytes;
    bytes.reserve(int(size) + 100);
    while (bytes.size() < size)
        bytes += "entity=" + QByteArray::number(quint32(generator() % 100000)) + " texture=stone x="
                + QByteArray::number(int(generator() % 4096)) + '\n';
    bytes.truncate(int(size));
    return bytes;
}

double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Per second of this thread's processor time: on a machine shared with other work, wall time
// would measure the neighbours. The best of a few rounds.
template<typename Work>
double megabytesPerSecond(const QByteArray &data, int rounds, Work work)
{
    double best = 1e100;
    for (int round = 0; round < rounds; ++round) {
        const double start = threadSeconds();
        work(data);
        best = qMin(best, threadSeconds() - start);
    }
    return double(data.size()) / best / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 256) * 1024 * 1024;
    const int rounds = 3;
    std::printf("%-8s %12s %12s %12s %10s\n", "data", "chunk MB/s", "BLAKE2b MB/s", "CRC-32 MB/s", "avg chunk");
    for (const char *kind : { "random", "text" }) {
        const QByteArray data = std::strcmp(kind, "random") == 0 ? randomBytes(size) : textBytes(size);
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
        qint64 chunks = 0;
        const double chunking = megabytesPerSecond(data, rounds, [&](const QByteArray &d) {
            chunks = 0;
            for (std::size_t at = 0; at < std::size_t(d.size()); ++chunks)
                at += ContentChunker::cut(bytes + at, std::size_t(d.size()) - at);
        });
        volatile unsigned char sink = 0;
        const double hashing = megabytesPerSecond(data, rounds, [&](const QByteArray &d) {
            sink = sink ^ ChunkIndex::hash(d.constData(), d.size())[0];
        });
        volatile uLong crc = 0;
        const double checksum = megabytesPerSecond(data, rounds, [&](const QByteArray &d) {
            crc = crc32(crc, reinterpret_cast<const Bytef *>(d.constData()), uInt(d.size()));
        });
        std::printf("%-8s %12.0f %12.0f %12.0f %9.1fK\n", kind, chunking, hashing, checksum,
                    double(size) / double(chunks) / 1024.0);
    }
    return 0;
}
