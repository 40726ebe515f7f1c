#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Parses arbitrary bytes as a delta description and checks every promise an accepted one makes
// (entries in order within the package, deltas end to end over their file, releases in order,
// the same bytes when written again); the problem found, or an empty string.
std::string checkDeltaIndex(const uint8_t *data, size_t size);
