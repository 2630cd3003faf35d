// HKDF-SHA256 built on HMAC over OpenSSL's plain SHA-256 functions. A key is derived for every
// connection and every datagram: the KDF interface looks its algorithm up by name on every
// derivation, and even a reused digest context frees and allocates its state on every
// initialisation, which together cost more than the hashing. The plain functions keep the state
// on the stack and use the same SHA extensions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "toolbox/hkdf.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "toolbox/aes.h"

namespace toolbox {

namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kBlockSize = 64;

// SHA-256 of the concatenated parts; the state is wiped before it leaves the stack.
void Digest(std::initializer_list<ByteView> parts, uint8_t* out) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (ByteView p : parts) SHA256_Update(&ctx, p.data(), p.size());
  SHA256_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// HMAC-SHA256 (RFC 2104) of the concatenated parts. The pads are made in place in the key
// block and one hash state serves both passes, so there is less secret scratch to wipe.
void Hmac(ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  uint8_t k[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    Digest({key}, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  for (uint8_t& b : k) b ^= 0x36;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, k, sizeof k);
  for (ByteView p : parts) SHA256_Update(&ctx, p.data(), p.size());
  uint8_t inner[kHashSize];
  SHA256_Final(inner, &ctx);
  for (uint8_t& b : k) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, k, sizeof k);
  SHA256_Update(&ctx, inner, sizeof inner);
  SHA256_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  if (length > 255 * kHashSize) return {{}, Error::New("hkdf output too long")};
  // An absent salt means hash-length zeros (RFC 5869); HMAC pads a short key with zeros anyway.
  uint8_t prk[kHashSize];
  Hmac(salt, {secret}, prk);
  Bytes out(length);
  uint8_t t[kHashSize];
  size_t t_len = 0;
  for (size_t at = 0, i = 1; at < length; ++i) {
    uint8_t counter = static_cast<uint8_t>(i);
    Hmac(ByteView(prk, sizeof prk), {ByteView(t, t_len), info, ByteView(&counter, 1)}, t);
    t_len = kHashSize;
    size_t take = std::min(kHashSize, length - at);
    std::memcpy(out.data() + at, t, take);
    at += take;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
  return {std::move(out), {}};
}

Result<Bytes> HkdfSha256WithSalt(ByteView secret, ByteView salt, ByteView info) {
  return HkdfSha256(secret, salt, info, 32);
}

Result<KeyAndSalt> HkdfSha256RandomSalt(ByteView secret, ByteView info, size_t sl) {
  Bytes salt(sl);
  if (auto e = RandomBytes(salt)) return {{}, e};
  auto [key, err] = HkdfSha256WithSalt(secret, salt, info);
  if (err) return {{}, err};
  return {{std::move(key), std::move(salt)}, {}};
}

}  // namespace toolbox
