// Writes a few well-formed delta descriptions into the folder given, as seeds for the fuzzer.
#include "deltaindexsamples.h"

#include <QFile>

namespace {

void write(const QString &path, const DeltaIndex &index)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(index.serialize().chopped(32)); // the check appends a matching checksum
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    DeltaIndex index = DeltaIndexSamples::description();
    write(folder + "/two-releases", index);
    index.releases.removeLast();
    write(folder + "/one-release", index);
    index.releases[0].entries = { DeltaIndexSamples::entry("a", IndexedEntry::Stored, 100, 0, 9) };
    index.releases[0].deltaFileSize = 9;
    write(folder + "/stored", index);
    return 0;
}
