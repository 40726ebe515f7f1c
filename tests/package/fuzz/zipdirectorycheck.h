#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the ZIP layout of an arbitrary input the way the incremental update reads a previous
// package, and plans an update from it to itself. Returns an empty string when all that must
// hold does (every entry inside the archive and before its directory, a plan that covers the
// archive exactly once, copies only from inside the previous package), otherwise what went
// wrong. Shared by the fuzzer, which aborts on a finding, and by the corpus replay of the
// normal test run.
std::string checkZipDirectory(const uint8_t *data, size_t size);
