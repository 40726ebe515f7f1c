// libFuzzer entry point: arbitrary bytes as a key list and as its signature, under AddressSanitizer.
#include "keylistcheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string problem = checkKeyList(TOLVA_KEYLIST_FUZZ_DIR, data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
