#include "installedfilesfuzz/installedfilescheck.h"
#include "corpusreplay.h"

// Replays every input kept from fuzzing the reader of the record of installed files.
int main(int argc, char *argv[])
{
    return CorpusReplay::run(argc, argv, QStringLiteral(TOLVA_FUZZ_DIR), [](const QByteArray &input) {
        return checkInstalledFiles(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    });
}
