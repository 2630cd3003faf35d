// AES-GCM and AES-CFB128 with the key rule: 16- and 32-byte keys are used as they are; any other
// length becomes 32 bytes (zero-extended or cut).
#pragma once

#include <array>
#include <utility>

#include "toolbox/bytes.h"
#include "toolbox/error.h"

namespace toolbox {

namespace detail {

struct CipherImpl;

// A cipher context made by a provider, freed through the same provider.
class ProviderCtx {
 public:
  ProviderCtx() = default;
  ProviderCtx(const CipherImpl* impl, void* ctx) : impl_(impl), ctx_(ctx) {}
  ProviderCtx(ProviderCtx&& o) noexcept : impl_(o.impl_), ctx_(std::exchange(o.ctx_, nullptr)) {}
  ProviderCtx& operator=(ProviderCtx&& o) noexcept {
    std::swap(impl_, o.impl_);
    std::swap(ctx_, o.ctx_);
    return *this;
  }
  ~ProviderCtx();
  void* get() const { return ctx_; }
  const CipherImpl* impl() const { return impl_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  const CipherImpl* impl_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace detail

// The key the AES functions use for k.
Bytes AESKey(ByteView k);

// Ciphertext followed by the 16-byte tag; n is the 12-byte nonce.
Result<Bytes> AESGCMEncrypt(ByteView s, ByteView k, ByteView n);
Result<Bytes> AESGCMDecrypt(ByteView c, ByteView k, ByteView n);
// The same into the caller's buffer: out receives s.size() + 16 bytes, or c.size() - 16.
Error AESGCMSeal(uint8_t* out, ByteView s, ByteView k, ByteView n);
Error AESGCMOpen(uint8_t* out, ByteView c, ByteView k, ByteView n);

// A 16-byte random vector followed by the CFB128 ciphertext.
Result<Bytes> AESCFBEncrypt(ByteView s, ByteView k);
// Decrypts in place inside c and returns the plaintext tail of c.
Result<std::span<uint8_t>> AESCFBDecrypt(std::span<uint8_t> c, ByteView k);

// A reusable GCM context for one key, for the per-frame hot path. Each direction's context is
// set up on first use: most users only seal or only open, and a datagram does either once.
class AESGCM {
 public:
  AESGCM() = default;
  AESGCM(AESGCM&&) noexcept = default;
  AESGCM& operator=(AESGCM&&) noexcept = default;
  ~AESGCM();
  static Result<AESGCM> New(ByteView key);
  // out receives s.size() + 16 bytes.
  Error Seal(uint8_t* out, ByteView s, ByteView nonce);
  // out receives c.size() - 16 bytes; fails on a bad tag or a too-short input.
  Error Open(uint8_t* out, ByteView c, ByteView nonce);

 private:
  Error Init(detail::ProviderCtx& ctx, bool encrypt);
  std::array<uint8_t, 32> key_{};
  size_t key_len_ = 0;
  detail::ProviderCtx enc_, dec_;
};

// One direction of an AES-CFB128 stream: state carries over between calls.
class AESCFBStream {
 public:
  static Result<AESCFBStream> New(ByteView key, ByteView iv, bool encrypt);
  // Transforms data in place (may alias).
  void Apply(uint8_t* data, size_t n);
  void Apply(const uint8_t* in, uint8_t* out, size_t n);

 private:
  detail::ProviderCtx ctx_;
};

// Cryptographically random bytes.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace toolbox
