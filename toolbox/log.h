// The process logger: "YYYY/MM/DD HH:MM:SS message" lines on standard error.
#pragma once

#include <string_view>

namespace toolbox {

// Writes one whole line at once, so lines from different threads never interleave.
// A trailing newline in the message is not doubled.
void Log(std::string_view message);

}  // namespace toolbox
