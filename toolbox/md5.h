// MD5 digests.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "toolbox/bytes.h"

namespace toolbox {

// 32 lower-case hexadecimal characters.
std::string MD5(std::string_view s);
std::array<uint8_t, 16> MD5Sum(ByteView data);

}  // namespace toolbox
