// Host:port texts.
#include "toolbox/address.h"

#include <uriparser/Uri.h>

#include <charconv>

namespace toolbox {

namespace {

// Error text has the form "address <text>: <why>".
Error AddrError(std::string_view address, std::string_view why) {
  return Error::New("address " + std::string(address) + ": " + std::string(why));
}

// Empty when uriparser left either end unset, as for a URL without a port.
std::string Range(const UriTextRangeA& r) {
  if (!r.first || !r.afterLast) return {};
  return std::string(r.first, r.afterLast);
}

// Writes the dotted quad at p; returns the end.
char* PutIPv4(char* p, char* end, std::span<const uint8_t, 4> addr) {
  // Writes each octet in decimal with dots between; the buffer must have room for 15 characters.
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, end, static_cast<unsigned>(addr[i])).ptr;
  }
  return p;
}

}  // namespace

std::string IPv4Text(std::span<const uint8_t, 4> addr) {
  // sizeof a literal counts its terminator, giving 16 bytes, one more than the longest quad.
  char buf[sizeof "255.255.255.255"];
  return std::string(buf, PutIPv4(buf, buf + sizeof buf, addr));
}

std::string IPv4Text(std::span<const uint8_t, 4> addr, uint16_t port) {
  // 22 bytes: the quad, a colon and up to five port digits.
  char buf[sizeof "255.255.255.255:65535"];
  char* end = buf + sizeof buf;
  char* p = PutIPv4(buf, end, addr);
  *p++ = ':';
  return std::string(buf, std::to_chars(p, end, port).ptr);
}

// Splits at the last colon. A bracketed host must end just before that colon, so "[::1]:80" gives
// "::1" and "80". An unbracketed host may not contain a colon, so "::1:80" is refused. The port
// may be empty.
Result<HostPort> SplitHostPort(std::string_view address) {
  auto last = address.rfind(':');
  if (last == std::string_view::npos) return {{}, AddrError(address, "missing port in address")};
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return {{}, AddrError(address, "missing ']' in address")};
    if (end + 1 == address.size()) return {{}, AddrError(address, "missing port in address")};
    if (end + 1 != last) {
      if (address[end + 1] == ':') return {{}, AddrError(address, "too many colons in address")};
      return {{}, AddrError(address, "missing port in address")};
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return {{}, AddrError(address, "unexpected '[' in address")};
    }
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos) {
      return {{}, AddrError(address, "too many colons in address")};
    }
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return {{}, AddrError(address, "unexpected '[' in address")};
    }
  }
  auto port = address.substr(last + 1);
  if (port.find(']') != std::string_view::npos) {
    return {{}, AddrError(address, "unexpected ']' in address")};
  }
  return {{std::string(host), std::string(port)}, {}};
}

// Brackets any host that contains a colon, so IPv6 text splits back apart correctly.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool HasPort(std::string_view host) {
  // The language of ".+:\d+$": a maximal run of trailing digits, a colon before it, and at least
  // one character before the colon.
  size_t i = host.size();
  while (i > 0 && host[i - 1] >= '0' && host[i - 1] <= '9') --i;
  // For "a:80", i stops at 2 and passes; for ":80", i is 1, so nothing precedes the colon and it
  // fails.
  return i < host.size() && i >= 2 && host[i - 1] == ':';
}

Result<std::string> GetAddressFromURL(std::string_view url) {
  std::string text(url);
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error_pos) != URI_SUCCESS) {
    // The offset comes from error_pos, or is 0 when uriparser left it unset.
    size_t at = error_pos ? static_cast<size_t>(error_pos - text.c_str()) : 0;
    return {{}, Error::New("parse \"" + text + "\": invalid URL at offset " + std::to_string(at))};
  }
  std::string host = Range(uri.hostText);
  std::string port = Range(uri.portText);
  // A host counts as IPv6 when uriparser parsed it as one or it contains a colon, and it is
  // bracketed before the port check.
  bool v6 = uri.hostData.ip6 != nullptr || host.find(':') != std::string::npos;
  uriFreeUriMembersA(&uri);
  std::string with_port = v6 ? "[" + host + "]" : host;
  if (!port.empty()) with_port += ":" + port;
  if (HasPort(with_port)) return {with_port, {}};
  return {JoinHostPort(host, "80"), {}};
}

}  // namespace toolbox
