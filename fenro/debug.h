// The debug switch: trace lines of the SOCKS5 library and a small diagnostics page over HTTP.
#pragma once

#include <string>
#include <string_view>

namespace fenro {

// Starts the diagnostics server on address (host:port; an empty host means every address) as a
// task of its own and turns on the SOCKS5 library's trace lines. Must be called inside the
// runtime. A second call does nothing. If the address cannot be served, that is logged once and
// the caller carries on.
void EnableDebug(std::string address);

// The whole HTTP response to one request head (request line and headers). Pages live under
// "/debug/pprof/"; anything else is 404.
std::string DebugResponse(std::string_view request_head);

}  // namespace fenro
