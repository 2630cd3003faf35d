// The Shadowsocks key derivation.
#pragma once

#include <string_view>

#include "toolbox/bytes.h"

namespace fenro {

// OpenSSL's EVP_BytesToKey with MD5, one round and no salt, cut to 32 bytes:
// MD5(p) followed by MD5(MD5(p) || p). Shadowsocks peers derive their aes-256-cfb key this way.
toolbox::Bytes MakeSSKey(std::string_view password);

}  // namespace fenro
