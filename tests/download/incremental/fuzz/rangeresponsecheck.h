#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Inputs longer than this are not read: a range response body worth fuzzing is a few parts.
constexpr size_t MaximumRangeResponseInput = 4096;

// Takes an arbitrary input as a small header (chunk sizes, the file size and the ranges asked
// for), a Content-Type line, a Content-Range line and a response body, and feeds the body to
// RangeResponseParser in several chunkings. Checks that every byte handed on lies in a range
// asked for and in the file, and is handed on once; the bytes and the verdict are the same
// whatever the chunking; the bytes held stay within the parser's bound; a refusal is for good.
// Returns an empty string when everything held, else the first property that failed. Shared by
// the fuzzer and by the corpus replay of the normal test run.
std::string checkRangeResponse(const uint8_t *data, size_t size);
