// The Shadowsocks key derivation.
#include "fenro/sskey.h"

#include "toolbox/md5.h"

namespace fenro {

// Returns 32 bytes, the concatenation of two 16-byte MD5 digests. The second digest hashes the
// first digest followed by the password bytes.
toolbox::Bytes MakeSSKey(std::string_view password) {
  auto pw = toolbox::View(password);
  auto d1 = toolbox::MD5Sum(pw);
  toolbox::Bytes second(d1.begin(), d1.end());
  second.insert(second.end(), pw.begin(), pw.end());
  auto d2 = toolbox::MD5Sum(second);
  toolbox::Bytes key(d1.begin(), d1.end());
  key.insert(key.end(), d2.begin(), d2.end());
  return key;
}

}  // namespace fenro
