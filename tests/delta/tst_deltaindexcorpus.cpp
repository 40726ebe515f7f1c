#include "fuzz/deltaindexcheck.h"
#include "corpusreplay.h"

// Replays every input kept from fuzzing the delta description's reader.
int main(int argc, char *argv[])
{
    return CorpusReplay::run(argc, argv, QStringLiteral(TOLVA_FUZZ_DIR), [](const QByteArray &input) {
        return checkDeltaIndex(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    });
}
