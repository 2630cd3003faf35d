// HKDF with SHA-256 (RFC 5869), 32-byte keys.
#pragma once

#include "toolbox/bytes.h"
#include "toolbox/error.h"

namespace toolbox {

struct KeyAndSalt {
  Bytes key;
  Bytes salt;
};

// Draws sl random salt bytes, then derives a 32-byte key from secret with that salt and info.
Result<KeyAndSalt> HkdfSha256RandomSalt(ByteView secret, ByteView info, size_t sl);
Result<Bytes> HkdfSha256WithSalt(ByteView secret, ByteView salt, ByteView info);
// Any output length, for the standard's test vectors.
Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length);

}  // namespace toolbox
