#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the bytes as an archive into a scratch folder, extracts it into a folder three
// levels below, and checks that nothing appeared outside that target folder, that no
// symbolic link was made and that every path given to the callback lies inside the target.
// Returns an empty string when all holds, otherwise what went wrong. Cleans up after itself.
std::string extractAndCheckConfinement(const uint8_t *data, size_t size);
