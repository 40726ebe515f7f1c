#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds arbitrary bytes to the reader of the record of installed files, as they are and as the
// lines of a record the writer makes. A record the reader accepts must name clean paths inside
// the installation, each once, and must be the writer's own text for them; every record the
// writer makes must be read back as it was written. Returns an empty string when everything
// behaved, else what went wrong. Used by the libFuzzer target and by the normal test that
// replays the kept corpus.
std::string checkInstalledFiles(const uint8_t *data, size_t size);
