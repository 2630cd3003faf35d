// The address codec: host:port text to and from the SOCKS5 address triple.
#include "socks5/util.h"

#include <charconv>
#include <cstdio>

#include "toolbox/address.h"

namespace socks5 {

namespace {

uint16_t PortValue(ByteView port) {
  if (port.size() < 2) return port.empty() ? 0 : port[0];
  return static_cast<uint16_t>(port[0] << 8 | port[1]);
}

std::string IPText(ByteView b) {
  if (b.size() == 4) return toolbox::IPv4Text(b.first<4>());
  if (b.size() == 16) {
    asio::ip::address_v6::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    asio::ip::address_v6 v6(a);
    if (v6.is_v4_mapped()) return toolbox::IPv4Text(b.last<4>());
    return v6.to_string();
  }
  if (b.empty()) return "<nil>";
  // Neither length is an IP address; show the bytes rather than guess.
  std::string out = "?";
  for (uint8_t c : b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A decimal port text as a number; anything that is not a number counts as 0, and only the low
// 16 bits are kept.
uint16_t PortFromText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  if (v > INT64_MAX / 2) return 0;
  return static_cast<uint16_t>(negative ? -v : v);
}

toolbox::Bytes PortBytes(uint16_t port) {
  return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

}  // namespace

AddressBlock EndpointBlock(const asio::ip::address& ip, uint16_t port) {
  AddressBlock out;
  out.Port = PortBytes(port);
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    auto v4 = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    auto b = v4.to_bytes();
    out.Atyp = ATYPIPv4;
    out.Addr.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    out.Atyp = ATYPIPv6;
    out.Addr.assign(b.begin(), b.end());
  }
  return out;
}

AddressBlock LocalAddressBlock(const TcpConn& c) {
  auto [ep, err] = c.LocalEndpoint();
  auto ip = ep.address();
  // A failure, or a zone that the text keeps as a name, takes the text's way.
  if (err || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return ParseAddress(c.LocalAddr());
  return EndpointBlock(ip, ep.port());
}

AddressBlock ParseAddress(std::string_view address) {
  AddressBlock out;
  auto [hp, err] = toolbox::SplitHostPort(address);
  if (err) {
    out.err = err;
    return out;
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  uint16_t port = PortFromText(hp.port);
  // A zone ("fe80::1%eth0") has no place in the address block; such a host stays a name.
  if (!ec && !(ip.is_v6() && ip.to_v6().scope_id() != 0)) return EndpointBlock(ip, port);
  if (hp.host.size() > 255) {
    out.err = ErrBadRequest();
    return out;
  }
  out.Atyp = ATYPDomain;
  out.Addr.reserve(hp.host.size() + 1);
  out.Addr.push_back(static_cast<uint8_t>(hp.host.size()));
  out.Addr.insert(out.Addr.end(), hp.host.begin(), hp.host.end());
  out.Port = PortBytes(port);
  return out;
}

std::string ToAddress(uint8_t atyp, ByteView addr, ByteView port) {
  std::string host;
  switch (atyp) {
    case ATYPIPv4:
    case ATYPIPv6:
      host = IPText(addr);
      break;
    case ATYPDomain:
      if (addr.empty() || addr.size() < size_t{addr[0]}) return "";
      host.assign(addr.begin() + 1, addr.end());
      break;
    default:
      break;
  }
  return toolbox::JoinHostPort(host, std::to_string(PortValue(port)));
}

std::string RecordAddress(uint8_t atyp, ByteView addr, ByteView port) {
  std::string host;
  if (atyp == ATYPDomain) {
    if (!addr.empty()) host.assign(addr.begin() + 1, addr.end());
  } else {
    host = IPText(addr);
  }
  return toolbox::JoinHostPort(host, std::to_string(PortValue(port)));
}

bool SecretEqual(ByteView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ static_cast<uint8_t>(b[i]));
  return diff == 0;
}

}  // namespace socks5
