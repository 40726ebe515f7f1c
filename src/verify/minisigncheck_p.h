#pragma once

#include "minisignkey.h"
#include "minisignsignature.h"

#include <QByteArray>

// The two Ed25519 checks of a minisign signature, shared by the package and key-list checks;
// not part of their interface. Both need SodiumSupport::ready().
namespace MinisignCheck {

// Whether the signature proper was made by key over message (the file itself in the legacy
// form, its BLAKE2b-512 hash in the prehashed one).
bool signs(const MinisignSignature::SignatureBytes &signature, const unsigned char *message,
           qint64 size, const MinisignKey &key);

// Whether the global signature, made by key, covers the signature and the trusted comment.
bool trustedCommentSigned(const MinisignSignature &signature, const MinisignKey &key);

// Whether signature, in either form, was made by key over bytes held in memory.
bool bytesSigned(const MinisignSignature &signature, const QByteArray &bytes, const MinisignKey &key);

} // namespace MinisignCheck
