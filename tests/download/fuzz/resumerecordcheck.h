#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fuzz target's check of the resume record's reader on arbitrary bytes: a record it
// accepts holds together (a size, parts in order, apart and within it, validators fit for a
// header) and reads back the same from what it writes. Returns what is wrong, or nothing.
std::string checkResumeRecord(const uint8_t *data, size_t size);
