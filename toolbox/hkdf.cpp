// HKDF-SHA256 through OpenSSL's KDF interface.
#include "toolbox/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include "toolbox/aes.h"

namespace toolbox {

Result<Bytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info, size_t length) {
  // The fetched method is immutable and shared by every thread.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return {{}, Error::New("hkdf unavailable")};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return {{}, Error::New("hkdf context")};
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size());
  // An absent salt means hash-length zeros, as RFC 5869 says; OpenSSL wants it left out.
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    ERR_clear_error();
    return {{}, Error::New("hkdf derive failed")};
  }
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
