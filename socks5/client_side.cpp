// Messages a SOCKS5 client writes (negotiation, credentials, request) and reads (replies), and
// the request and reply readers, which share one address reader.
#include <algorithm>

#include "socks5/socks5.h"
#include "socks5/util.h"

namespace socks5 {

namespace {
// The password never reaches a log line; this stands in for its bytes.
constexpr const char* kMask = "[]byte{/* hidden */}";
}  // namespace

// Writers encode at once and hand the bytes to a task that owns them, so a writer called on a
// temporary record stays safe however late its task runs.
asio::awaitable<Error> WriteEncoded(TcpConn& c, toolbox::Bytes b, std::string trace) {
  // The write is awaited first; the buffer is zeroed afterwards on both the success and the
  // failure path, and the trace is logged only after a successful write.
  auto err = co_await c.Write(b);
  // May hold a password.
  std::fill(b.begin(), b.end(), 0);
  if (err) co_return err;
  if (!trace.empty()) toolbox::Log(trace);
  co_return Error{};
}

// NMethods is one byte, so at most 255 methods are kept: 300 offered methods yield NMethods 255
// and the first 255 bytes.
NegotiationRequest NewNegotiationRequest(ByteView methods) {
  NegotiationRequest r;
  r.Ver = socks5::Ver;
  size_t n = std::min<size_t>(methods.size(), 255);
  r.NMethods = static_cast<uint8_t>(n);
  r.Methods.assign(methods.begin(), methods.begin() + static_cast<ptrdiff_t>(n));
  return r;
}

asio::awaitable<Error> NegotiationRequest::WriteTo(TcpConn& c) const {
  toolbox::Bytes b;
  // Wire layout: version, count, then the method bytes, e.g. 05 01 00 for a single method 0.
  b.reserve(2 + Methods.size());
  b.push_back(Ver);
  b.push_back(NMethods);
  b.insert(b.end(), Methods.begin(), Methods.end());
  std::string trace;
  if (Debug) {
    trace = "Sent NegotiationRequest: " + FormatByte(Ver) + " " + FormatByte(NMethods) + " " +
            FormatBytes(Methods);
  }
  return WriteEncoded(c, std::move(b), std::move(trace));
}

// Only the version is checked; whether the chosen method is acceptable is left to the caller.
asio::awaitable<Result<NegotiationReply>> NewNegotiationReplyFrom(TcpConn& c) {
  uint8_t b[2];
  if (auto err = co_await c.ReadFull(b)) co_return Result<NegotiationReply>{{}, err};
  if (b[0] != socks5::Ver) co_return Result<NegotiationReply>{{}, ErrVersion()};
  NegotiationReply r{b[0], b[1]};
  if (Debug) toolbox::Log("Got NegotiationReply: " + FormatByte(r.Ver) + " " + FormatByte(r.Method));
  co_return Result<NegotiationReply>{r, {}};
}

// Each length is one byte, so both fields are cut to 255 bytes; Client::Negotiate rejects longer
// credentials before it gets here.
UserPassNegotiationRequest NewUserPassNegotiationRequest(ByteView username, ByteView password) {
  UserPassNegotiationRequest r;
  r.Ver = UserPassVer;
  size_t ul = std::min<size_t>(username.size(), 255);
  size_t pl = std::min<size_t>(password.size(), 255);
  r.Ulen = static_cast<uint8_t>(ul);
  r.Uname.assign(username.begin(), username.begin() + static_cast<ptrdiff_t>(ul));
  r.Plen = static_cast<uint8_t>(pl);
  r.Passwd.assign(password.begin(), password.begin() + static_cast<ptrdiff_t>(pl));
  return r;
}

asio::awaitable<Error> UserPassNegotiationRequest::WriteTo(TcpConn& c) const {
  toolbox::Bytes b;
  // Layout: version, name length, name, password length, password; for name u and password p the
  // bytes are version, 1, 'u', 1, 'p'.
  b.reserve(3 + Uname.size() + Passwd.size());
  b.push_back(Ver);
  b.push_back(Ulen);
  b.insert(b.end(), Uname.begin(), Uname.end());
  b.push_back(Plen);
  b.insert(b.end(), Passwd.begin(), Passwd.end());
  std::string trace;
  if (Debug) {
    // The password bytes are replaced by kMask, while the name and both lengths are logged as
    // sent.
    trace = "Sent UserNameNegotiationRequest: " + FormatByte(Ver) + " " + FormatByte(Ulen) + " " +
            FormatBytes(Uname) + " " + FormatByte(Plen) + " " + kMask;
  }
  return WriteEncoded(c, std::move(b), std::move(trace));
}

asio::awaitable<Result<UserPassNegotiationReply>> NewUserPassNegotiationReplyFrom(TcpConn& c) {
  uint8_t b[2];
  if (auto err = co_await c.ReadFull(b)) co_return Result<UserPassNegotiationReply>{{}, err};
  // A wrong sub-negotiation version fails here before the status byte is looked at.
  if (b[0] != UserPassVer) co_return Result<UserPassNegotiationReply>{{}, ErrUserPassVersion()};
  UserPassNegotiationReply r{b[0], b[1]};
  if (Debug) {
    toolbox::Log("Got UserPassNegotiationReply: " + FormatByte(r.Ver) + " " + FormatByte(r.Status) +
                 " ");
  }
  co_return Result<UserPassNegotiationReply>{r, {}};
}

// Address and port are copied as given; for a domain the length byte belongs in addr, as
// ReadAddressAndPort stores it there, so a parsed request is written back unchanged.
Request NewRequest(uint8_t cmd, uint8_t atyp, ByteView addr, ByteView port) {
  Request r;
  r.Ver = socks5::Ver;
  r.Cmd = cmd;
  r.Rsv = 0;
  r.Atyp = atyp;
  r.DstAddr.assign(addr.begin(), addr.end());
  r.DstPort.assign(port.begin(), port.end());
  return r;
}

std::string Request::Address() const { return RecordAddress(Atyp, DstAddr, DstPort); }

asio::awaitable<Error> Request::WriteTo(TcpConn& c) const {
  toolbox::Bytes b;
  b.reserve(4 + DstAddr.size() + DstPort.size());
  b.insert(b.end(), {Ver, Cmd, Rsv, Atyp});
  b.insert(b.end(), DstAddr.begin(), DstAddr.end());
  b.insert(b.end(), DstPort.begin(), DstPort.end());
  std::string trace;
  if (Debug) {
    trace = "Sent Request: " + FormatByte(Ver) + " " + FormatByte(Cmd) + " " + FormatByte(Rsv) +
            " " + FormatByte(Atyp) + " " + FormatBytes(DstAddr) + " " + FormatBytes(DstPort);
  }
  return WriteEncoded(c, std::move(b), std::move(trace));
}

namespace {

// Reads the address and port that follow a request's or reply's four header bytes. bad is the
// error for an unknown type or an empty host name.
asio::awaitable<Error> ReadAddressAndPort(TcpConn& c, uint8_t atyp, const Error& bad,
                                          toolbox::Bytes& addr, toolbox::Bytes& port) {
  // Big enough for the longest case: a length byte, a 255-byte name and a 2-byte port, 258 bytes.
  uint8_t buf[1 + 255 + 2];
  size_t alen = 0;
  switch (atyp) {
    case ATYPIPv4:
      alen = 4;
      break;
    case ATYPIPv6:
      alen = 16;
      break;
    case ATYPDomain: {
      if (auto err = co_await c.ReadFull(std::span<uint8_t>(buf, 1))) co_return err;
      // A zero-length name is rejected with the caller's error instead of being read as an empty
      // host.
      if (buf[0] == 0) co_return bad;
      // alen counts the length byte too, so addr keeps it: for name "ab" buf[0] is 2, alen 3, the
      // read fetches 4 bytes into buf+1, addr becomes 2 'a' 'b' and port is buf[3..5).
      alen = size_t{buf[0]} + 1;
      // The name and the port in one read: both must come anyway.
      if (auto err = co_await c.ReadFull(std::span<uint8_t>(buf + 1, alen + 2 - 1))) co_return err;
      addr.assign(buf, buf + alen);
      port.assign(buf + alen, buf + alen + 2);
      co_return Error{};
    }
    default:
      // Any other address type, such as 2, ends the read with bad, and no further bytes are
      // consumed.
      co_return bad;
  }
  // Fixed-size addresses: IPv4 reads 6 bytes and IPv6 reads 18, each split into the address and a
  // 2-byte port.
  if (auto err = co_await c.ReadFull(std::span<uint8_t>(buf, alen + 2))) co_return err;
  addr.assign(buf, buf + alen);
  port.assign(buf + alen, buf + alen + 2);
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<Reply>> NewReplyFrom(TcpConn& c) {
  uint8_t h[4];
  if (auto err = co_await c.ReadFull(h)) co_return Result<Reply>{{}, err};
  // The version is checked before the address is read, so a wrong version leaves the rest of the
  // reply unread.
  if (h[0] != socks5::Ver) co_return Result<Reply>{{}, ErrVersion()};
  Reply r;
  r.Ver = h[0];
  r.Rep = h[1];
  r.Rsv = h[2];
  r.Atyp = h[3];
  // Reply parsing reports ErrBadReply for an unknown type or an empty name; NewRequestFrom passes
  // ErrBadRequest instead.
  if (auto err = co_await ReadAddressAndPort(c, r.Atyp, ErrBadReply(), r.BndAddr, r.BndPort)) {
    co_return Result<Reply>{{}, err};
  }
  if (Debug) {
    toolbox::Log("Got Reply: " + FormatByte(r.Ver) + " " + FormatByte(r.Rep) + " " +
                 FormatByte(r.Rsv) + " " + FormatByte(r.Atyp) + " " + FormatBytes(r.BndAddr) + " " +
                 FormatBytes(r.BndPort));
  }
  co_return Result<Reply>{std::move(r), {}};
}

asio::awaitable<Result<Request>> NewRequestFrom(TcpConn& c) {
  uint8_t h[4];
  if (auto err = co_await c.ReadFull(h)) co_return Result<Request>{{}, err};
  if (h[0] != socks5::Ver) co_return Result<Request>{{}, ErrVersion()};
  Request r;
  r.Ver = h[0];
  r.Cmd = h[1];
  r.Rsv = h[2];
  r.Atyp = h[3];
  if (auto err = co_await ReadAddressAndPort(c, r.Atyp, ErrBadRequest(), r.DstAddr, r.DstPort)) {
    co_return Result<Request>{{}, err};
  }
  if (Debug) {
    toolbox::Log("Got Request: " + FormatByte(r.Ver) + " " + FormatByte(r.Cmd) + " " +
                 FormatByte(r.Rsv) + " " + FormatByte(r.Atyp) + " " + FormatBytes(r.DstAddr) + " " +
                 FormatBytes(r.DstPort));
  }
  co_return Result<Request>{std::move(r), {}};
}

}  // namespace socks5
