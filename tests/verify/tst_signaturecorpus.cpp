#include "fuzz/signaturecheck.h"
#include "corpusreplay.h"

// Replays every input kept from fuzzing the signature check.
int main(int argc, char *argv[])
{
    return CorpusReplay::run(argc, argv, QStringLiteral(TOLVA_FUZZ_DIR), [](const QByteArray &input) {
        return checkSignatureFile(TOLVA_FUZZ_DIR, reinterpret_cast<const uint8_t *>(input.constData()),
                                  size_t(input.size()));
    });
}
