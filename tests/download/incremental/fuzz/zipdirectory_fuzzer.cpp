#include "zipdirectorycheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkZipDirectory(data, size);
    return 0;
}
