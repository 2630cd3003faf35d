// AES through OpenSSL's EVP interface.
#include "toolbox/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <cstring>

namespace toolbox {

namespace {

Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + (e ? std::string(": ") + buf : std::string()));
}

// Ciphers fetched once: the legacy EVP_aes_* handles make every context initialisation look the
// implementation up by name again.
const EVP_CIPHER* Fetched(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

const EVP_CIPHER* Gcm(size_t key_len) {
  static const EVP_CIPHER* const aes128 = Fetched("AES-128-GCM");
  static const EVP_CIPHER* const aes256 = Fetched("AES-256-GCM");
  return key_len == 16 ? aes128 : aes256;
}
const EVP_CIPHER* Cfb(size_t key_len) {
  static const EVP_CIPHER* const aes128 = Fetched("AES-128-CFB");
  static const EVP_CIPHER* const aes256 = Fetched("AES-256-CFB");
  return key_len == 16 ? aes128 : aes256;
}

const Error& ErrAuth() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

// The key to use for k under the key rule: k itself, or k zero-extended or cut into pad.
ByteView RuleKey(ByteView k, std::array<uint8_t, 32>& pad) {
  if (k.size() == 16 || k.size() == 32) return k;
  pad.fill(0);
  std::memcpy(pad.data(), k.data(), std::min<size_t>(k.size(), pad.size()));
  return ByteView(pad.data(), pad.size());
}

// A context for a cipher and direction; the key may be left for later.
EVP_CIPHER_CTX* NewCtx(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c && EVP_CipherInit_ex(c, cipher, nullptr, key, nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  return c;
}

// One GCM message through a context: key (when given) and nonce are set in one call.
Error SealWith(EVP_CIPHER_CTX* c, const uint8_t* key, uint8_t* out, ByteView s, ByteView nonce) {
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, key, nonce.data()) != 1) return SslError("gcm");
  if (!s.empty() && EVP_EncryptUpdate(c, out, &n, s.data(), static_cast<int>(s.size())) != 1) {
    return SslError("gcm");
  }
  int f = 0;
  if (EVP_EncryptFinal_ex(c, out + n, &f) != 1) return SslError("gcm");
  // The tag through the parameter call itself: the ctrl wrapper builds the same parameter list
  // and looks the cipher's parameters up again on every frame.
  OSSL_PARAM tag[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + s.size(), 16),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(c, tag) != 1) return SslError("gcm");
  return {};
}

Error OpenWith(EVP_CIPHER_CTX* d, const uint8_t* key, uint8_t* out, ByteView c, ByteView nonce) {
  size_t len = c.size() - 16;
  int n = 0;
  if (EVP_DecryptInit_ex(d, nullptr, nullptr, key, nonce.data()) != 1) return SslError("gcm");
  if (len > 0 && EVP_DecryptUpdate(d, out, &n, c.data(), static_cast<int>(len)) != 1) {
    return ErrAuth();
  }
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(
                           OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(c.data() + len), 16),
                       OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(d, tag) != 1) return SslError("gcm");
  int f = 0;
  if (EVP_DecryptFinal_ex(d, out + n, &f) != 1) {
    ERR_clear_error();
    return ErrAuth();
  }
  return {};
}

Error CheckNonce(ByteView nonce) {
  if (nonce.size() != 12) return Error::New("cipher: incorrect nonce length given to GCM");
  return {};
}

// CFB is a stream mode: output length equals input length, no final block. The interface counts
// in int, so very long inputs go in pieces.
bool CfbUpdate(EVP_CIPHER_CTX* c, const uint8_t* in, uint8_t* out, size_t n) {
  while (n > 0) {
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int outl = 0;
    if (EVP_CipherUpdate(c, out, &outl, in, chunk) != 1) return false;
    in += chunk;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

enum class Mode { kGcm, kCfb };

// Per-thread contexts for one-shot messages, one per cipher and direction: each datagram re-keys
// one of these instead of allocating, initialising and wiping a context of its own.
EVP_CIPHER_CTX* OneShotCtx(Mode mode, size_t key_len, bool encrypt) {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_CIPHER_CTX, Free> ctx[2][2][2];  // [CFB][32-byte key][encrypt]
  auto& c = ctx[mode == Mode::kCfb][key_len == 32][encrypt];
  if (!c) c.reset(NewCtx(mode == Mode::kCfb ? Cfb(key_len) : Gcm(key_len), encrypt, nullptr));
  return c.get();
}

// Runs one message through the per-thread context for the key's length and the direction:
// run(ctx, key) sets the key and does the work.
template <class Run>
Error OneShot(Mode mode, bool encrypt, ByteView k, Run run) {
  std::array<uint8_t, 32> pad;
  ByteView key = RuleKey(k, pad);
  EVP_CIPHER_CTX* c = OneShotCtx(mode, key.size(), encrypt);
  Error err = c ? run(c, key.data()) : SslError("cipher context");
  OPENSSL_cleanse(pad.data(), pad.size());
  return err;
}

}  // namespace

Bytes AESKey(ByteView k) {
  std::array<uint8_t, 32> pad;
  ByteView key = RuleKey(k, pad);
  Bytes out(key.begin(), key.end());
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

Result<AESGCM> AESGCM::New(ByteView key) {
  std::array<uint8_t, 32> pad;
  ByteView k = RuleKey(key, pad);
  AESGCM g;
  g.key_len_ = k.size();
  std::memcpy(g.key_.data(), k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return {std::move(g), {}};
}

AESGCM::~AESGCM() { OPENSSL_cleanse(key_.data(), key_.size()); }

Error AESGCM::Init(Ctx& ctx, bool encrypt) {
  if (key_len_ == 0) return Error::New("cipher: no key");
  // The key schedule is built once; every message then sets only its nonce.
  ctx.reset(NewCtx(Gcm(key_len_), encrypt, key_.data()));
  if (!ctx) return SslError("cipher init");
  return {};
}

Error AESGCM::Seal(uint8_t* out, ByteView s, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (!enc_) {
    if (auto err = Init(enc_, true)) return err;
  }
  return SealWith(enc_.get(), nullptr, out, s, nonce);
}

Error AESGCM::Open(uint8_t* out, ByteView c, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (c.size() < 16) return ErrAuth();
  if (!dec_) {
    if (auto err = Init(dec_, false)) return err;
  }
  return OpenWith(dec_.get(), nullptr, out, c, nonce);
}

Error AESGCMSeal(uint8_t* out, ByteView s, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  return OneShot(Mode::kGcm, true, k, [&](EVP_CIPHER_CTX* c, const uint8_t* key) {
    return SealWith(c, key, out, s, n);
  });
}

Error AESGCMOpen(uint8_t* out, ByteView c, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  if (c.size() < 16) return ErrAuth();
  return OneShot(Mode::kGcm, false, k, [&](EVP_CIPHER_CTX* d, const uint8_t* key) {
    return OpenWith(d, key, out, c, n);
  });
}

Result<Bytes> AESGCMEncrypt(ByteView s, ByteView k, ByteView n) {
  Bytes out(s.size() + 16);
  if (auto e = AESGCMSeal(out.data(), s, k, n)) return {{}, e};
  return {std::move(out), {}};
}

Result<Bytes> AESGCMDecrypt(ByteView c, ByteView k, ByteView n) {
  if (c.size() < 16) return {{}, ErrAuth()};
  Bytes out(c.size() - 16);
  if (auto e = AESGCMOpen(out.data(), c, k, n)) return {{}, e};
  return {std::move(out), {}};
}

Result<AESCFBStream> AESCFBStream::New(ByteView key, ByteView iv, bool encrypt) {
  if (iv.size() != 16) return {{}, Error::New("Invalid IV length")};
  std::array<uint8_t, 32> pad;
  ByteView k = RuleKey(key, pad);
  AESCFBStream s;
  s.ctx_.reset(EVP_CIPHER_CTX_new());
  bool ok = s.ctx_ && EVP_CipherInit_ex(s.ctx_.get(), Cfb(k.size()), nullptr, k.data(), iv.data(),
                                        encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(pad.data(), pad.size());
  if (!s.ctx_) return {{}, SslError("cipher context")};
  if (!ok) return {{}, SslError("cipher init")};
  return {std::move(s), {}};
}

void AESCFBStream::Apply(const uint8_t* in, uint8_t* out, size_t n) {
  CfbUpdate(ctx_.get(), in, out, n);
}

void AESCFBStream::Apply(uint8_t* data, size_t n) { Apply(data, data, n); }

namespace {

// Runs a whole message through CFB under key k and the 16-byte iv.
Error CfbOnce(bool encrypt, ByteView k, const uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t n) {
  return OneShot(Mode::kCfb, encrypt, k, [&](EVP_CIPHER_CTX* c, const uint8_t* key) -> Error {
    if (EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, -1) != 1) return SslError("cipher init");
    if (!CfbUpdate(c, in, out, n)) return SslError("cfb");
    return {};
  });
}

}  // namespace

Result<Bytes> AESCFBEncrypt(ByteView s, ByteView k) {
  Bytes out(s.size() + 16);
  if (auto e = RandomBytes(std::span<uint8_t>(out.data(), 16))) return {{}, e};
  if (auto e = CfbOnce(true, k, out.data(), s.data(), out.data() + 16, s.size())) return {{}, e};
  return {std::move(out), {}};
}

Result<std::span<uint8_t>> AESCFBDecrypt(std::span<uint8_t> c, ByteView k) {
  if (c.size() < 16) return {{}, Error::New("crypt data is too short")};
  auto tail = c.subspan(16);
  if (auto e = CfbOnce(false, k, c.data(), tail.data(), tail.data(), tail.size())) return {{}, e};
  return {tail, {}};
}

namespace {

// Salts and IVs are drawn in small pieces, one or two per connection; OpenSSL's generator costs
// a getpid and its locking per call, so each thread draws a larger piece at a time. Bytes are
// wiped as they are handed out, and a forked child starts with an empty pool.
struct RandomPool {
  static constexpr size_t kSize = 512;
  uint8_t bytes[kSize];
  size_t left = 0;
};

thread_local RandomPool pool;

void ForgetPool() { pool.left = 0; }

}  // namespace

Error RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > RandomPool::kSize / 4) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return SslError("random");
    return {};
  }
  static const bool hooked = pthread_atfork(nullptr, nullptr, ForgetPool) == 0;
  (void)hooked;
  if (pool.left < out.size()) {
    if (RAND_bytes(pool.bytes, static_cast<int>(RandomPool::kSize)) != 1) {
      pool.left = 0;
      return SslError("random");
    }
    pool.left = RandomPool::kSize;
  }
  uint8_t* from = pool.bytes + RandomPool::kSize - pool.left;
  std::memcpy(out.data(), from, out.size());
  OPENSSL_cleanse(from, out.size());
  pool.left -= out.size();
  return {};
}

}  // namespace toolbox
