// Host:port texts: splitting, joining, URL addresses and the port check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "toolbox/error.h"

namespace toolbox {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon. Errors read
// "address X: missing port in address", "... too many colons in address" and so on.
Result<HostPort> SplitHostPort(std::string_view address);

// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Dotted-quad text of an IPv4 address, plus ":port" when a port is given. Written by hand: the
// library formats through sprintf, which showed on per-connection and per-datagram paths.
std::string IPv4Text(std::span<const uint8_t, 4> addr);
std::string IPv4Text(std::span<const uint8_t, 4> addr, uint16_t port);

// True when host matches ".+:\d+$".
bool HasPort(std::string_view host);

// The host:port of an absolute URL; a host without a port gets port 80 whatever the scheme.
Result<std::string> GetAddressFromURL(std::string_view url);

}  // namespace toolbox
