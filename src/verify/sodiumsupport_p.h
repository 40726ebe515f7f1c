#pragma once

#include <QByteArray>

#include <cstddef>

// Shared by the signature classes; not part of their interface.
namespace SodiumSupport {

// Initializes libsodium once per process; false when it cannot be used.
bool ready();

// Strict standard base64 with padding, as minisign writes it: true only when all of
// text decodes to exactly size bytes.
bool decodeBase64(const QByteArray &text, unsigned char *out, std::size_t size);

// Standard base64 with padding, as minisign writes it.
QByteArray encodeBase64(const unsigned char *bytes, std::size_t size);

} // namespace SodiumSupport
