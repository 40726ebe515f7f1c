#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds arbitrary bytes as a signature file through parsing and the whole verification
// against a fixed key and package (fuzz.pub and package in folder). Returns an empty
// string when everything behaved, else what went wrong. Used by the libFuzzer target
// and by the normal test that replays the kept corpus.
std::string checkSignatureFile(const std::string &folder, const uint8_t *data, size_t size);
