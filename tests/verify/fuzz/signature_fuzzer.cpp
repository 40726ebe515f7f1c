// libFuzzer entry point: arbitrary bytes as a package signature file, under AddressSanitizer.
#include "signaturecheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string problem = checkSignatureFile(TOLVA_SIGNATURE_FUZZ_DIR, data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
