#include "gamefolder.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>

#include <cstring>
#include <random>

namespace {

QByteArray randomBytes(std::mt19937_64 &generator, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 word = generator();
        std::memcpy(bytes.data() + i, &word, size_t(qMin<qint64>(8, size - i)));
    }
    return bytes;
}

QByteArray records(std::mt19937_64 &generator, qint64 size)
{
    static const char *const textures[] = { "stone_wall", "grass", "water", "lava", "wood_plank", "sand" };
    QByteArray bytes;
    bytes.reserve(int(size) + 128);
    while (bytes.size() < size) {
        bytes += "entity=" + QByteArray::number(quint32(generator() % 100000)) + " texture="
                + textures[generator() % 6] + " x=" + QByteArray::number(int(generator() % 4096))
                + " y=" + QByteArray::number(int(generator() % 4096)) + " hp="
                + QByteArray::number(int(generator() % 999)) + '\n';
    }
    bytes.truncate(int(size));
    return bytes;
}

QString assetPath(const QString &root, int index, bool random)
{
    return QStringLiteral("%1/data/%2%3.pak").arg(root, random ? "textures" : "levels").arg(index);
}

QString smallPath(const QString &root, int index)
{
    return QStringLiteral("%1/scripts/group%2/script%3.lua").arg(root).arg(index % 7).arg(index);
}

} // namespace

bool GameFolder::writeFirstVersion(const QString &root, const Shape &shape, quint64 seed)
{
    std::mt19937_64 generator(seed);
    bool ok = true;
    for (int i = 0; i < shape.randomAssets; ++i)
        ok = ok && writeFile(assetPath(root, i, true), randomBytes(generator, shape.assetSize));
    for (int i = 0; i < shape.recordAssets; ++i)
        ok = ok && writeFile(assetPath(root, i, false), records(generator, shape.assetSize));
    for (int i = 0; i < shape.smallFiles; ++i)
        ok = ok && writeFile(smallPath(root, i), records(generator, 200 + qint64(generator() % 8000)));
    for (const char *program : { "TolvaServer1.exe", "TolvaServer2.exe", "TolvaClient1.exe", "TolvaClient2.exe" }) {
        ok = ok && writeFile(root + "/" + program, "#!/bin/sh\necho " + QByteArray(program) + "\n");
        QFile::setPermissions(root + "/" + program, QFile::permissions(root + "/" + program) | QFile::ExeOwner);
    }
    return ok;
}

bool GameFolder::makeNextVersion(const QString &root, const Shape &shape, quint64 seed)
{
    std::mt19937_64 generator(seed);
    bool ok = true;
    for (int i = 0; i < shape.randomAssets + shape.recordAssets; ++i) {
        const bool random = i < shape.randomAssets;
        const QString path = assetPath(root, random ? i : i - shape.randomAssets, random);
        QByteArray bytes = readFile(path);
        for (int edit = 0; edit < shape.editsPerAsset; ++edit) {
            const int at = int(generator() % quint64(bytes.size() - 4096));
            const int length = 1 + int(generator() % 2000);
            const QByteArray inserted = random ? randomBytes(generator, length) : records(generator, length);
            switch (edit % 3) {
            case 0: bytes.replace(at, length, inserted); break; // overwrite
            case 1: bytes.insert(at, inserted); break;
            default: bytes.remove(at, length); break;
            }
        }
        ok = ok && writeFile(path, bytes);
    }
    const int changed = qMax(1, int(shape.smallFiles * shape.changedSmallFiles));
    for (int i = 0; i < changed; ++i)
        ok = ok && writeFile(smallPath(root, int(generator() % quint64(shape.smallFiles))), records(generator, 3000));
    return ok;
}
