// Helpers shared inside the SOCKS5 library: address texts, endpoint encoding, trace lines.
#pragma once

#include <asio.hpp>
#include <string>

#include "socks5/socks5.h"
#include "toolbox/log.h"

namespace socks5 {

// host:port text of a record's address the way the Address methods read it: type 3 is a length
// byte and a name, anything else IP bytes.
std::string RecordAddress(uint8_t atyp, ByteView addr, ByteView port);

// The address triple of an endpoint (IPv4-mapped IPv6 as IPv4), as ParseAddress would give for
// its text, without the round trip through text.
AddressBlock EndpointBlock(const asio::ip::address& ip, uint16_t port);

// Writes b in one write, then logs trace when it is not empty. Owns its arguments, so the
// record it was encoded from may be gone by the time it runs.
asio::awaitable<Error> WriteEncoded(TcpConn& c, toolbox::Bytes b, std::string trace);

// Byte-wise equality whose time does not depend on where the inputs differ.
bool SecretEqual(ByteView a, std::string_view b);

}  // namespace socks5
