#include "fuzz/resumerecordcheck.h"
#include "corpusreplay.h"

// Replays every input kept from fuzzing the resume record's reader.
int main(int argc, char *argv[])
{
    return CorpusReplay::run(argc, argv, QStringLiteral(TOLVA_FUZZ_DIR), [](const QByteArray &input) {
        return checkResumeRecord(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    });
}
