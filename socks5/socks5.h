// SOCKS5 messages (RFC 1928, RFC 1929), the address codec and the library's shared values.
// This is a stable API: other modes code against it, so change it only by adding.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/dial.h"
#include "toolbox/error.h"

namespace socks5 {

using toolbox::ByteView;
using toolbox::Error;
using toolbox::Result;
using toolbox::TcpConn;

inline constexpr uint8_t Ver = 5;
inline constexpr uint8_t MethodNone = 0;
inline constexpr uint8_t MethodGSSAPI = 1;
inline constexpr uint8_t MethodUsernamePassword = 2;
inline constexpr uint8_t MethodUnsupportAll = 255;
inline constexpr uint8_t UserPassVer = 1;
inline constexpr uint8_t UserPassStatusSuccess = 0;
inline constexpr uint8_t UserPassStatusFailure = 1;
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDP = 3;
inline constexpr uint8_t ATYPIPv4 = 1;
inline constexpr uint8_t ATYPDomain = 3;
inline constexpr uint8_t ATYPIPv6 = 4;
inline constexpr uint8_t RepSuccess = 0;
inline constexpr uint8_t RepServerFailure = 1;
inline constexpr uint8_t RepNotAllowed = 2;
inline constexpr uint8_t RepNetworkUnreachable = 3;
inline constexpr uint8_t RepHostUnreachable = 4;
inline constexpr uint8_t RepConnectionRefused = 5;
inline constexpr uint8_t RepTTLExpired = 6;
inline constexpr uint8_t RepCommandNotSupported = 7;
inline constexpr uint8_t RepAddressNotSupported = 8;

// Shared error values; compare with == (identity).
const Error& ErrVersion();          // "Invalid Version"
const Error& ErrBadRequest();       // "Bad Request"
const Error& ErrBadReply();         // "Bad Reply"
const Error& ErrUnsupportCmd();     // "Unsupport Command"
const Error& ErrUserPassAuth();     // "Invalid Username or Password for Auth"
const Error& ErrUserPassVersion();  // "Invalid Version of Username Password Auth"

// Trace lines ("Got ...", "Sent ...") for every message; set before serving.
inline std::atomic<bool> Debug{false};

// Every outgoing TCP and UDP connection of this library goes through this dialer; a program may
// replace it before serving.
inline std::shared_ptr<toolbox::Dialer> Dial = toolbox::DefaultDial();

struct NegotiationRequest {
  uint8_t Ver = 0;
  uint8_t NMethods = 0;
  toolbox::Bytes Methods;

  asio::awaitable<Error> WriteTo(TcpConn& c) const;
};
NegotiationRequest NewNegotiationRequest(ByteView methods);
asio::awaitable<Result<NegotiationRequest>> NewNegotiationRequestFrom(TcpConn& c);

struct NegotiationReply {
  uint8_t Ver = 0;
  uint8_t Method = 0;

  asio::awaitable<Error> WriteTo(TcpConn& c) const;
};
NegotiationReply NewNegotiationReply(uint8_t method);
asio::awaitable<Result<NegotiationReply>> NewNegotiationReplyFrom(TcpConn& c);

struct UserPassNegotiationRequest {
  uint8_t Ver = 0;
  uint8_t Ulen = 0;
  toolbox::Bytes Uname;
  uint8_t Plen = 0;
  toolbox::Bytes Passwd;

  asio::awaitable<Error> WriteTo(TcpConn& c) const;
};
// A user name or password longer than the wire's 255 bytes is cut there.
UserPassNegotiationRequest NewUserPassNegotiationRequest(ByteView username, ByteView password);
asio::awaitable<Result<UserPassNegotiationRequest>> NewUserPassNegotiationRequestFrom(TcpConn& c);

struct UserPassNegotiationReply {
  uint8_t Ver = 0;
  uint8_t Status = 0;

  asio::awaitable<Error> WriteTo(TcpConn& c) const;
};
UserPassNegotiationReply NewUserPassNegotiationReply(uint8_t status);
asio::awaitable<Result<UserPassNegotiationReply>> NewUserPassNegotiationReplyFrom(TcpConn& c);

struct Request {
  uint8_t Ver = 0;
  uint8_t Cmd = 0;
  uint8_t Rsv = 0;
  uint8_t Atyp = 0;
  toolbox::Bytes DstAddr;  // wire form: 4 bytes, length byte + name, or 16 bytes
  toolbox::Bytes DstPort;  // 2 bytes, big-endian

  // The destination as host:port text.
  std::string Address() const;
  // All fields in one write.
  asio::awaitable<Error> WriteTo(TcpConn& c) const;

  // Server side, CONNECT: dials the destination through Dial and answers the client (REP 0 with
  // the outgoing connection's local address, or REP 4 on any dial failure).
  asio::awaitable<Result<TcpConn>> Connect(TcpConn& c) const;
  // Server side, UDP ASSOCIATE: resolves the client's announced UDP address and answers with
  // serverAddr (REP 0) or REP 4. Returns the announced address.
  asio::awaitable<Result<asio::ip::udp::endpoint>> UDP(
      TcpConn& c, const asio::ip::udp::endpoint& serverAddr) const;
};
// Ver 5, Rsv 0.
Request NewRequest(uint8_t cmd, uint8_t atyp, ByteView addr, ByteView port);
asio::awaitable<Result<Request>> NewRequestFrom(TcpConn& c);

struct Reply {
  uint8_t Ver = 0;
  uint8_t Rep = 0;
  uint8_t Rsv = 0;
  uint8_t Atyp = 0;
  toolbox::Bytes BndAddr;
  toolbox::Bytes BndPort;

  std::string Address() const;
  // All fields in one write.
  asio::awaitable<Error> WriteTo(TcpConn& c) const;
};
// Ver 5, Rsv 0.
Reply NewReply(uint8_t rep, uint8_t atyp, ByteView addr, ByteView port);
asio::awaitable<Result<Reply>> NewReplyFrom(TcpConn& c);
// The failure reply for request r: code rep, the zero address of r's family (0.0.0.0 for ATYP 1
// and 3, :: otherwise), port 0.
Reply NewFailureReply(const Request& r, uint8_t rep);

// A UDP datagram. Parsed datagrams own their bytes, so the receive buffer may be reused at once.
struct Datagram {
  toolbox::Bytes Rsv;  // 2 bytes
  uint8_t Frag = 0;
  uint8_t Atyp = 0;
  toolbox::Bytes DstAddr;
  toolbox::Bytes DstPort;
  toolbox::Bytes Data;

  std::string Address() const;
  // The wire form: RSV, FRAG, ATYP, DST.ADDR, DST.PORT, DATA.
  toolbox::Bytes Bytes() const;
};
// Rsv 00 00, Frag 0.
Datagram NewDatagram(uint8_t atyp, ByteView addr, ByteView port, ByteView data);
// Every failure is ErrBadRequest.
Result<Datagram> NewDatagramFromBytes(ByteView b);

// The address triple of a host:port text. Port bytes are always 2; a non-numeric port is 0.
struct AddressBlock {
  uint8_t Atyp = 0;
  toolbox::Bytes Addr;
  toolbox::Bytes Port;
  Error err;
};
// Fails with the splitter's error when the text has no port, and with ErrBadRequest for a host
// name longer than 255 bytes (the wire cannot carry it).
AddressBlock ParseAddress(std::string_view address);
// The block of c's local address: what ParseAddress(c.LocalAddr()) gives, built from the
// endpoint without the round trip through text where the two agree.
AddressBlock LocalAddressBlock(const TcpConn& c);
// host:port text of a triple; empty for a malformed host-name block.
std::string ToAddress(uint8_t atyp, ByteView addr, ByteView port);

// Go "%#v" renderings used by the trace lines: 0x5, []byte{0x1, 0x2}, "text".
std::string FormatByte(uint8_t b);
std::string FormatBytes(ByteView b);
std::string FormatText(std::string_view s);

}  // namespace socks5
