#pragma once

#include <cstddef>
#include <cstdint>

// Reads the ZIP layout of an arbitrary input the way the incremental update reads a previous
// package, and plans an update from it to itself and to the input cut short. Returns normally
// for every input; a crash or a sanitizer report is the finding. Shared by the fuzzer and by
// the corpus replay of the normal test run.
void checkZipDirectory(const uint8_t *data, size_t size);
