// Messages a SOCKS5 server reads (negotiation, credentials) and writes (the replies).
#include <algorithm>

#include "socks5/socks5.h"
#include "socks5/util.h"

namespace socks5 {

namespace {
// Printed in the credentials trace in the password's place, so the Passwd bytes never reach the
// log while Ulen, Uname and Plen still do.
constexpr const char* kMask = "[]byte{/* hidden */}";
}  // namespace

// Reads the client greeting as two header bytes, then exactly NMethods method bytes. A read error
// is returned as it is. A version other than 5 gives ErrVersion, and a method count of 0 gives
// ErrBadRequest before any method byte is read. For example, 05 01 02 yields NMethods 1 and
// Methods {2}.
asio::awaitable<Result<NegotiationRequest>> NewNegotiationRequestFrom(TcpConn& c) {
  using R = Result<NegotiationRequest>;
  uint8_t h[2];
  if (auto err = co_await c.ReadFull(h)) co_return R{{}, err};
  if (h[0] != socks5::Ver) co_return R{{}, ErrVersion()};
  if (h[1] == 0) co_return R{{}, ErrBadRequest()};
  NegotiationRequest r;
  r.Ver = h[0];
  r.NMethods = h[1];
  // Sizing Methods first makes ReadFull wait for the whole list, so a stream that ends early comes
  // back as the read error rather than as a shorter list.
  r.Methods.resize(h[1]);
  if (auto err = co_await c.ReadFull(r.Methods)) co_return R{{}, err};
  if (Debug) {
    toolbox::Log("Got NegotiationRequest: " + FormatByte(r.Ver) + " " + FormatByte(r.NMethods) +
                 " " + FormatBytes(r.Methods));
  }
  co_return R{std::move(r), {}};
}

NegotiationReply NewNegotiationReply(uint8_t method) { return {socks5::Ver, method}; }

asio::awaitable<Error> NegotiationReply::WriteTo(TcpConn& c) const {
  std::string trace;
  if (Debug) trace = "Sent NegotiationReply: " + FormatByte(Ver) + " " + FormatByte(Method);
  // With Debug off the trace is empty, and WriteEncoded receives the two bytes alone.
  return WriteEncoded(c, {Ver, Method}, std::move(trace));
}

// Reads the username/password sub-negotiation in three reads: the header, the name together with
// PLEN, then the password. The version must be 1 (else ErrUserPassVersion), and a ULEN or PLEN of
// 0 is ErrBadRequest.
asio::awaitable<Result<UserPassNegotiationRequest>> NewUserPassNegotiationRequestFrom(TcpConn& c) {
  using R = Result<UserPassNegotiationRequest>;
  uint8_t h[2];
  if (auto err = co_await c.ReadFull(h)) co_return R{{}, err};
  if (h[0] != UserPassVer) co_return R{{}, ErrUserPassVersion()};
  if (h[1] == 0) co_return R{{}, ErrBadRequest()};
  UserPassNegotiationRequest r;
  r.Ver = h[0];
  r.Ulen = h[1];
  // The name and, as its last byte, PLEN in one read.
  toolbox::Bytes b(size_t{r.Ulen} + 1);
  if (auto err = co_await c.ReadFull(b)) co_return R{{}, err};
  r.Plen = b.back();
  b.pop_back();
  r.Uname = std::move(b);
  // This check runs only after the name and PLEN have been consumed, so an empty password fails
  // with the name already read from the stream.
  if (r.Plen == 0) co_return R{{}, ErrBadRequest()};
  r.Passwd.resize(r.Plen);
  if (auto err = co_await c.ReadFull(r.Passwd)) co_return R{{}, err};
  if (Debug) {
    toolbox::Log("Got UserPassNegotiationRequest: " + FormatByte(r.Ver) + " " + FormatByte(r.Ulen) +
                 " " + FormatBytes(r.Uname) + " " + FormatByte(r.Plen) + " " + kMask);
  }
  co_return R{std::move(r), {}};
}

UserPassNegotiationReply NewUserPassNegotiationReply(uint8_t status) { return {UserPassVer, status}; }

asio::awaitable<Error> UserPassNegotiationReply::WriteTo(TcpConn& c) const {
  std::string trace;
  if (Debug) trace = "Sent UserPassNegotiationReply: " + FormatByte(Ver) + " " + FormatByte(Status) + " ";
  return WriteEncoded(c, {Ver, Status}, std::move(trace));
}

// Copies addr and port as given; their lengths are not checked against atyp.
Reply NewReply(uint8_t rep, uint8_t atyp, ByteView addr, ByteView port) {
  Reply r;
  r.Ver = socks5::Ver;
  r.Rep = rep;
  r.Rsv = 0;
  r.Atyp = atyp;
  r.BndAddr.assign(addr.begin(), addr.end());
  r.BndPort.assign(port.begin(), port.end());
  return r;
}

// The one 16-byte zero array serves both families. Host-name requests get IPv4 zeros, so a BIND to
// an IPv6 target is answered 05 07 00 04, then 16 zero bytes, then 00 00.
Reply NewFailureReply(const Request& r, uint8_t rep) {
  static const uint8_t zero[16] = {};
  if (r.Atyp == ATYPIPv4 || r.Atyp == ATYPDomain) {
    return NewReply(rep, ATYPIPv4, ByteView(zero, 4), ByteView(zero, 2));
  }
  return NewReply(rep, ATYPIPv6, ByteView(zero, 16), ByteView(zero, 2));
}

std::string Reply::Address() const { return RecordAddress(Atyp, BndAddr, BndPort); }

// For an IPv4 reply the buffer is 4 + 4 + 2 = 10 bytes.
asio::awaitable<Error> Reply::WriteTo(TcpConn& c) const {
  // Header, address and port leave in one write.
  toolbox::Bytes b;
  b.reserve(4 + BndAddr.size() + BndPort.size());
  b.insert(b.end(), {Ver, Rep, Rsv, Atyp});
  b.insert(b.end(), BndAddr.begin(), BndAddr.end());
  b.insert(b.end(), BndPort.begin(), BndPort.end());
  std::string trace;
  if (Debug) {
    trace = "Sent Reply: " + FormatByte(Ver) + " " + FormatByte(Rep) + " " + FormatByte(Rsv) + " " +
            FormatByte(Atyp) + " " + FormatBytes(BndAddr) + " " + FormatBytes(BndPort);
  }
  return WriteEncoded(c, std::move(b), std::move(trace));
}

}  // namespace socks5
