// AES through OpenSSL's EVP interface.
#include "toolbox/aes.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <strings.h>

#include <cstring>
#include <string_view>
#include <utility>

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

}  // namespace

// GCM is driven through the provider's own functions. Through EVP, every nonce set asks the
// provider for the IV length (and every re-key for the key length) with a parameter lookup of its
// own, several times the cost of the AES and GHASH work for a small frame or datagram.
namespace detail {

struct GcmImpl {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
  size_t key_len = 0;

  bool Complete() const {
    return provctx && newctx && freectx && einit && dinit && update && final && get_ctx_params &&
           set_ctx_params;
  }
};

}  // namespace detail

namespace {

using detail::GcmImpl;

// Whether the provider's colon-separated name list holds name.
bool NamesHold(const char* names, std::string_view name) {
  std::string_view rest(names);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view one = rest.substr(0, colon);
    if (one.size() == name.size() && strncasecmp(one.data(), name.data(), name.size()) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The functions of the implementation that fetching the cipher chose, from its own provider.
GcmImpl LookUpGcm(size_t key_len) {
  GcmImpl g;
  g.key_len = key_len;
  const EVP_CIPHER* cipher = Gcm(key_len);
  if (!cipher) return g;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  const char* name = EVP_CIPHER_get0_name(cipher);
  if (!prov || !name) return g;
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    if (!NamesHold(a->algorithm_names, name)) continue;
    for (const OSSL_DISPATCH* f = a->implementation; f && f->function_id != 0; ++f) {
      switch (f->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: g.newctx = OSSL_FUNC_cipher_newctx(f); break;
        case OSSL_FUNC_CIPHER_FREECTX: g.freectx = OSSL_FUNC_cipher_freectx(f); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: g.einit = OSSL_FUNC_cipher_encrypt_init(f); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: g.dinit = OSSL_FUNC_cipher_decrypt_init(f); break;
        case OSSL_FUNC_CIPHER_UPDATE: g.update = OSSL_FUNC_cipher_update(f); break;
        case OSSL_FUNC_CIPHER_FINAL: g.final = OSSL_FUNC_cipher_final(f); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          g.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(f);
          break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
          g.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(f);
          break;
        default: break;
      }
    }
    break;
  }
  if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  g.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
  return g;
}

// Looked up once per key length; null when the provider does not offer every function.
const GcmImpl* GcmFor(size_t key_len) {
  static const GcmImpl aes128 = LookUpGcm(16);
  static const GcmImpl aes256 = LookUpGcm(32);
  const GcmImpl& g = key_len == 16 ? aes128 : aes256;
  return g.Complete() ? &g : nullptr;
}

// A provider context for one direction; the key (when given) is set now, the nonce per message.
void* NewGcmCtx(const GcmImpl& g, bool encrypt, const uint8_t* key) {
  void* c = g.newctx(g.provctx);
  if (c && key) {
    auto init = encrypt ? g.einit : g.dinit;
    if (init(c, key, g.key_len, nullptr, 0, nullptr) != 1) {
      g.freectx(c);
      return nullptr;
    }
  }
  return c;
}

// One GCM message through a context: key (when given) and nonce are set in one call.
Error SealWith(const GcmImpl& g, void* c, const uint8_t* key, uint8_t* out, ByteView s,
               ByteView nonce) {
  if (g.einit(c, key, key ? g.key_len : 0, nonce.data(), nonce.size(), nullptr) != 1) {
    return SslError("gcm");
  }
  size_t n = 0;
  if (!s.empty() && g.update(c, out, &n, s.size(), s.data(), s.size()) != 1) {
    return SslError("gcm");
  }
  size_t f = 0;
  if (g.final(c, out + n, &f, 0) != 1) return SslError("gcm");
  OSSL_PARAM tag[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + s.size(), 16),
      OSSL_PARAM_construct_end()};
  if (g.get_ctx_params(c, tag) != 1) return SslError("gcm");
  return {};
}

Error OpenWith(const GcmImpl& g, void* d, const uint8_t* key, uint8_t* out, ByteView c,
               ByteView nonce) {
  size_t len = c.size() - 16;
  if (g.dinit(d, key, key ? g.key_len : 0, nonce.data(), nonce.size(), nullptr) != 1) {
    return SslError("gcm");
  }
  size_t n = 0;
  if (len > 0 && g.update(d, out, &n, len, c.data(), len) != 1) {
    ERR_clear_error();
    return ErrAuth();
  }
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(
                           OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(c.data() + len), 16),
                       OSSL_PARAM_construct_end()};
  if (g.set_ctx_params(d, tag) != 1) return SslError("gcm");
  size_t f = 0;
  if (g.final(d, out + n, &f, 0) != 1) {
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

// Runs one message under the key rule's form of k: run(key) does the work.
template <class Run>
Error WithRuleKey(ByteView k, Run run) {
  std::array<uint8_t, 32> pad;
  ByteView key = RuleKey(k, pad);
  Error err = run(key);
  OPENSSL_cleanse(pad.data(), pad.size());
  return err;
}

// Per-thread contexts for one-shot messages, one per key length and direction: each datagram
// re-keys one of these instead of allocating, initialising and wiping a context of its own.
EVP_CIPHER_CTX* OneShotCfbCtx(size_t key_len, bool encrypt) {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_CIPHER_CTX, Free> ctx[2][2];  // [32-byte key][encrypt]
  auto& c = ctx[key_len == 32][encrypt];
  if (!c) c.reset(NewCtx(Cfb(key_len), encrypt, nullptr));
  return c.get();
}

void* OneShotGcmCtx(const GcmImpl& g, bool encrypt) {
  struct Slot {
    const GcmImpl* impl = nullptr;
    void* ctx = nullptr;
    ~Slot() {
      if (ctx) impl->freectx(ctx);
    }
  };
  thread_local Slot slots[2][2];  // [32-byte key][encrypt]
  Slot& s = slots[g.key_len == 32][encrypt];
  if (!s.ctx) {
    s.impl = &g;
    s.ctx = NewGcmCtx(g, encrypt, nullptr);
  }
  return s.ctx;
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

AESGCM::AESGCM(AESGCM&& o) noexcept { Swap(o); }

AESGCM& AESGCM::operator=(AESGCM&& o) noexcept {
  Swap(o);
  return *this;
}

void AESGCM::Swap(AESGCM& o) noexcept {
  std::swap(impl_, o.impl_);
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  std::swap(key_, o.key_);
  std::swap(key_len_, o.key_len_);
}

AESGCM::~AESGCM() {
  if (enc_) impl_->freectx(enc_);
  if (dec_) impl_->freectx(dec_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

Error AESGCM::Init(void*& ctx, bool encrypt) {
  if (key_len_ == 0) return Error::New("cipher: no key");
  if (!impl_) impl_ = GcmFor(key_len_);
  // The key schedule is built once; every message then sets only its nonce.
  if (impl_) ctx = NewGcmCtx(*impl_, encrypt, key_.data());
  if (!ctx) return SslError("cipher init");
  return {};
}

Error AESGCM::Seal(uint8_t* out, ByteView s, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (!enc_) {
    if (auto err = Init(enc_, true)) return err;
  }
  return SealWith(*impl_, enc_, nullptr, out, s, nonce);
}

Error AESGCM::Open(uint8_t* out, ByteView c, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (c.size() < 16) return ErrAuth();
  if (!dec_) {
    if (auto err = Init(dec_, false)) return err;
  }
  return OpenWith(*impl_, dec_, nullptr, out, c, nonce);
}

Error AESGCMSeal(uint8_t* out, ByteView s, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  return WithRuleKey(k, [&](ByteView key) -> Error {
    const GcmImpl* g = GcmFor(key.size());
    void* c = g ? OneShotGcmCtx(*g, true) : nullptr;
    if (!c) return SslError("cipher context");
    return SealWith(*g, c, key.data(), out, s, n);
  });
}

Error AESGCMOpen(uint8_t* out, ByteView c, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  if (c.size() < 16) return ErrAuth();
  return WithRuleKey(k, [&](ByteView key) -> Error {
    const GcmImpl* g = GcmFor(key.size());
    void* d = g ? OneShotGcmCtx(*g, false) : nullptr;
    if (!d) return SslError("cipher context");
    return OpenWith(*g, d, key.data(), out, c, n);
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
  return WithRuleKey(k, [&](ByteView key) -> Error {
    EVP_CIPHER_CTX* c = OneShotCfbCtx(key.size(), encrypt);
    if (!c) return SslError("cipher context");
    if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv, -1) != 1) {
      return SslError("cipher init");
    }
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
