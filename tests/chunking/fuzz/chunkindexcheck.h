#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds arbitrary bytes as a chunk index through the parser, as they are and with a matching
// checksum appended. An index the parser accepts must
// keep every promise the updater relies on (entries in order inside the package, chunks end to
// end over each entry's data) and must serialize back to the same bytes. Returns an empty
// string when everything behaved, else what went wrong. Used by the libFuzzer target and by
// the normal test that replays the kept corpus.
std::string checkChunkIndex(const uint8_t *data, size_t size);
