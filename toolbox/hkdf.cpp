// HKDF-SHA256 built on HMAC over a digest fetched once. OpenSSL's KDF interface looks its
// algorithms up by name on every derivation, which costs more than the hashing itself, and a key
// is derived for every connection and every datagram.
#include "toolbox/hkdf.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "toolbox/aes.h"

namespace toolbox {

namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kBlockSize = 64;

const EVP_MD* Sha256() {
  // The fetched method is immutable and shared by every thread.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest context per thread, reused by every HMAC of that thread.
EVP_MD_CTX* ThreadCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

bool Digest(std::initializer_list<ByteView> parts, uint8_t* out) {
  EVP_MD_CTX* ctx = ThreadCtx();
  const EVP_MD* md = Sha256();
  if (!ctx || !md || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return false;
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kHashSize;
}

// HMAC-SHA256 (RFC 2104) of the concatenated parts.
bool Hmac(ByteView key, std::initializer_list<ByteView> parts, uint8_t* out) {
  uint8_t k[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    if (!Digest({key}, k)) return false;
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t ipad[kBlockSize], opad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  uint8_t inner[kHashSize];
  EVP_MD_CTX* ctx = ThreadCtx();
  if (!ctx || !Sha256() || EVP_DigestInit_ex2(ctx, Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, ipad, sizeof ipad) != 1) {
    return false;
  }
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
  }
  unsigned int n = 0;
  bool ok = EVP_DigestFinal_ex(ctx, inner, &n) == 1 &&
            Digest({ByteView(opad, sizeof opad), ByteView(inner, sizeof inner)}, out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return ok;
}

}  // namespace

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  if (length > 255 * kHashSize) return {{}, Error::New("hkdf output too long")};
  // An absent salt means hash-length zeros (RFC 5869); HMAC pads a short key with zeros anyway.
  uint8_t prk[kHashSize];
  if (!Hmac(salt, {secret}, prk)) {
    ERR_clear_error();
    return {{}, Error::New("hkdf derive failed")};
  }
  Bytes out(length);
  uint8_t t[kHashSize];
  size_t t_len = 0;
  for (size_t at = 0, i = 1; at < length; ++i) {
    uint8_t counter = static_cast<uint8_t>(i);
    if (!Hmac(ByteView(prk, sizeof prk), {ByteView(t, t_len), info, ByteView(&counter, 1)}, t)) {
      ERR_clear_error();
      return {{}, Error::New("hkdf derive failed")};
    }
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
