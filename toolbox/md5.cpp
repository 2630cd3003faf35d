// MD5 through OpenSSL's EVP digest interface.
#include "toolbox/md5.h"

#include <openssl/evp.h>

namespace toolbox {

// out starts zeroed and the written length n is not checked, so the result is always 16 bytes.
std::array<uint8_t, 16> MD5Sum(ByteView data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
std::string MD5(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto sum = MD5Sum(View(s));
  std::string out;
  for (uint8_t b : sum) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace toolbox
