// AES through the provider that OpenSSL's fetch picks, driven by the provider's own functions.
// Through EVP, every nonce or IV set asks the provider for the IV length (and every re-key for
// the key length) with a parameter lookup by name, several times the cost of the cipher work for
// a small frame or datagram.
#include "toolbox/aes.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace toolbox {

namespace detail {

// One cipher's functions in the provider that implements it, for one key length.
struct CipherImpl {
  const EVP_CIPHER* fetched = nullptr;  // kept: it keeps the provider, and so these, loaded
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

ProviderCtx::~ProviderCtx() {
  if (ctx_) impl_->freectx(ctx_);
}

}  // namespace detail

namespace {

using detail::CipherImpl;
using detail::ProviderCtx;

Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + (e ? std::string(": ") + buf : std::string()));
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

// Runs one message under the key rule's form of k: run(key) does the work.
template <class Run>
Error WithRuleKey(ByteView k, Run run) {
  std::array<uint8_t, 32> pad;
  ByteView key = RuleKey(k, pad);
  Error err = run(key);
  OPENSSL_cleanse(pad.data(), pad.size());
  return err;
}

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

// The functions of the implementation that fetching the cipher by name chooses.
CipherImpl LookUp(const char* cipher_name, size_t key_len) {
  CipherImpl g;
  g.key_len = key_len;
  const EVP_CIPHER* cipher = g.fetched = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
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

enum class Mode { kGcm, kCfb };

// Looked up once per mode and key length; null when the provider lacks a function.
const CipherImpl* Impl(Mode mode, size_t key_len) {
  static const CipherImpl gcm128 = LookUp("AES-128-GCM", 16);
  static const CipherImpl gcm256 = LookUp("AES-256-GCM", 32);
  static const CipherImpl cfb128 = LookUp("AES-128-CFB", 16);
  static const CipherImpl cfb256 = LookUp("AES-256-CFB", 32);
  const CipherImpl& g = mode == Mode::kGcm ? (key_len == 16 ? gcm128 : gcm256)
                                           : (key_len == 16 ? cfb128 : cfb256);
  return g.Complete() ? &g : nullptr;
}

// Sets the key (when given) and the iv or nonce (when not empty) for one direction.
bool Start(const ProviderCtx& ctx, bool encrypt, const uint8_t* key, ByteView iv) {
  const CipherImpl& g = *ctx.impl();
  auto init = encrypt ? g.einit : g.dinit;
  return init(ctx.get(), key, key ? g.key_len : 0, iv.data(), iv.size(), nullptr) == 1;
}

// A context for one direction; key and iv, when given, are set now.
ProviderCtx NewCtx(Mode mode, size_t key_len, bool encrypt, const uint8_t* key,
                   ByteView iv = {}) {
  const CipherImpl* g = Impl(mode, key_len);
  if (!g) return {};
  ProviderCtx c(g, g->newctx(g->provctx));
  if (c && (key || !iv.empty()) && !Start(c, encrypt, key, iv)) return {};
  return c;
}

// Per-thread contexts for one-shot messages, one per mode, key length and direction: each
// datagram re-keys one of these instead of allocating, initialising and wiping a context.
const ProviderCtx& OneShotCtx(Mode mode, size_t key_len, bool encrypt) {
  thread_local ProviderCtx ctx[2][2][2];  // [CFB][32-byte key][encrypt]
  ProviderCtx& c = ctx[mode == Mode::kCfb][key_len == 32][encrypt];
  if (!c) c = NewCtx(mode, key_len, encrypt, nullptr);
  return c;
}

// One GCM message through a context: key (when given) and nonce are set in one call.
Error SealWith(const ProviderCtx& ctx, const uint8_t* key, uint8_t* out, ByteView s,
               ByteView nonce) {
  if (!Start(ctx, true, key, nonce)) return SslError("gcm");
  const CipherImpl& g = *ctx.impl();
  void* c = ctx.get();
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

Error OpenWith(const ProviderCtx& ctx, const uint8_t* key, uint8_t* out, ByteView c,
               ByteView nonce) {
  if (!Start(ctx, false, key, nonce)) return SslError("gcm");
  const CipherImpl& g = *ctx.impl();
  void* d = ctx.get();
  size_t len = c.size() - 16;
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

// CFB is a stream mode: output length equals input length, and no final step.
bool CfbUpdate(const ProviderCtx& ctx, const uint8_t* in, uint8_t* out, size_t n) {
  size_t outl = 0;
  return n == 0 || ctx.impl()->update(ctx.get(), out, &outl, n, in, n) == 1;
}

}  // namespace

Bytes AESKey(ByteView k) {
  Bytes out;
  WithRuleKey(k, [&](ByteView key) {
    out.assign(key.begin(), key.end());
    return Error{};
  });
  return out;
}

Result<AESGCM> AESGCM::New(ByteView key) {
  AESGCM g;
  WithRuleKey(key, [&](ByteView k) {
    g.key_len_ = k.size();
    std::memcpy(g.key_.data(), k.data(), k.size());
    return Error{};
  });
  return {std::move(g), {}};
}

AESGCM::~AESGCM() { OPENSSL_cleanse(key_.data(), key_.size()); }

Error AESGCM::Init(detail::ProviderCtx& ctx, bool encrypt) {
  if (key_len_ == 0) return Error::New("cipher: no key");
  // The key schedule is built once; every message then sets only its nonce.
  ctx = NewCtx(Mode::kGcm, key_len_, encrypt, key_.data());
  if (!ctx) return SslError("cipher init");
  return {};
}

Error AESGCM::Seal(uint8_t* out, ByteView s, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (!enc_) {
    if (auto err = Init(enc_, true)) return err;
  }
  return SealWith(enc_, nullptr, out, s, nonce);
}

Error AESGCM::Open(uint8_t* out, ByteView c, ByteView nonce) {
  if (auto err = CheckNonce(nonce)) return err;
  if (c.size() < 16) return ErrAuth();
  if (!dec_) {
    if (auto err = Init(dec_, false)) return err;
  }
  return OpenWith(dec_, nullptr, out, c, nonce);
}

Error AESGCMSeal(uint8_t* out, ByteView s, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  return WithRuleKey(k, [&](ByteView key) -> Error {
    const ProviderCtx& c = OneShotCtx(Mode::kGcm, key.size(), true);
    if (!c) return SslError("cipher context");
    return SealWith(c, key.data(), out, s, n);
  });
}

Error AESGCMOpen(uint8_t* out, ByteView c, ByteView k, ByteView n) {
  if (auto err = CheckNonce(n)) return err;
  if (c.size() < 16) return ErrAuth();
  return WithRuleKey(k, [&](ByteView key) -> Error {
    const ProviderCtx& d = OneShotCtx(Mode::kGcm, key.size(), false);
    if (!d) return SslError("cipher context");
    return OpenWith(d, key.data(), out, c, n);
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
  AESCFBStream s;
  Error err = WithRuleKey(key, [&](ByteView k) -> Error {
    s.ctx_ = NewCtx(Mode::kCfb, k.size(), encrypt, k.data(), iv);
    return s.ctx_ ? Error{} : SslError("cipher init");
  });
  if (err) return {{}, err};
  return {std::move(s), {}};
}

void AESCFBStream::Apply(const uint8_t* in, uint8_t* out, size_t n) { CfbUpdate(ctx_, in, out, n); }

void AESCFBStream::Apply(uint8_t* data, size_t n) { Apply(data, data, n); }

namespace {

// Runs a whole message through CFB under key k and the 16-byte iv.
Error CfbOnce(bool encrypt, ByteView k, const uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t n) {
  return WithRuleKey(k, [&](ByteView key) -> Error {
    const ProviderCtx& c = OneShotCtx(Mode::kCfb, key.size(), encrypt);
    if (!c) return SslError("cipher context");
    if (!Start(c, encrypt, key.data(), ByteView(iv, 16))) return SslError("cipher init");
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
