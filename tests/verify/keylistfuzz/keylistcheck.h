#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds arbitrary bytes through the key list's parser, and through its verification both as a
// key list (against the fixed signature keylist.minisig) and as the signature of the fixed
// list (keylist), with the fuzzing root key root.pub in folder. Returns an empty string when
// everything behaved, else what went wrong. Used by the libFuzzer target and by the normal
// test that replays the kept corpus.
std::string checkKeyList(const std::string &folder, const uint8_t *data, size_t size);
