#include "rangeresponsecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkRangeResponse(data, size);
    return 0;
}
