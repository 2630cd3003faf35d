// The message codecs and the address codec, byte for byte.
#include "socks5/socks5.h"

#include <gtest/gtest.h>

#include "socks5/test_support.h"
#include "toolbox/testing.h"

namespace socks5 {
namespace {

using testing::B;
using testing::Cat;
using toolbox::Bytes;
using toolbox::TcpConn;

// Encodes s as a SOCKS5 name field, a length byte followed by the characters, so Name("ab") is
// {2,'a','b'}; the length is cast to uint8_t, so names over 255 characters wrap.
Bytes Name(const std::string& s) {
  Bytes out{static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Feeds wire bytes to a parser and reports what it left unread.
template <class Parse>
void Feed(const Bytes& wire, Parse parse) {
  // Runs the coroutine to the end; the writing end is half-closed after the wire bytes, so a
  // parser that asks for more than was sent gets end of stream instead of waiting.
  toolbox::RunTask([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await testing::Pair();
    co_await a.Write(wire);
    a.CloseWrite();
    co_await parse(b);
  }());
}

// Besides the expected error, each case gives how many bytes the parser must leave on the
// connection, which fixes how far each parser reads before it fails.
struct ParseCase {
  const char* name;
  Bytes wire;
  const Error* want;  // null: success
  size_t left;        // bytes the parser must leave unread
};

// Drains whatever the parser left, up to 1024 bytes, with a two-second limit; because the writer
// half-closed, this returns as soon as the remainder has arrived.
asio::awaitable<Bytes> Rest(TcpConn& c) { co_return co_await testing::ReadUpTo(c, 1024, 2); }

TEST(Parsers, NegotiationRequest) {
  // Version 4 leaves one byte: the parser has read the version and the count, refused the version,
  // and left the single method byte unread. "short" announces three methods but sends one, so the
  // read hits end of stream; a count of zero is refused outright.
  const ParseCase cases[] = {
      {"one method", B(5, 1, 0), nullptr, 0},
      {"two methods", B(5, 2, 0, 2), nullptr, 0},
      {"no method", B(5, 0), &ErrBadRequest(), 0},
      {"version 4 reads two bytes only", B(4, 1, 0), &ErrVersion(), 1},
      {"short", B(5, 3, 0), &toolbox::ErrEOF(), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Feed(tc.wire, [&](TcpConn& c) -> asio::awaitable<void> {
      auto [r, err] = co_await NewNegotiationRequestFrom(c);
      if (tc.want) {
        EXPECT_EQ(err, *tc.want) << err.Message();
      } else {
        EXPECT_FALSE(err);
        // The record keeps the count and exactly the bytes after the two-byte header, so {5,2,0,2}
        // gives NMethods 2 and Methods {0,2}.
        EXPECT_EQ(r.NMethods, tc.wire[1]);
        EXPECT_EQ(r.Methods, Bytes(tc.wire.begin() + 2, tc.wire.end()));
      }
      EXPECT_EQ((co_await Rest(c)).size(), tc.left);
    });
  }
}

TEST(Parsers, UserPassRequest) {
  // The left counts show where the parser stops. An empty user fails after the version and the
  // zero length, leaving the three password bytes. Version 5 fails after two bytes, leaving
  // 'u',1,'p'. An empty password fails only after all four bytes are read.
  const ParseCase cases[] = {
      {"good", B(1, 3, 'b', 'o', 'b', 2, 'p', 'w'), nullptr, 0},
      {"empty user", B(1, 0, 2, 'p', 'w'), &ErrBadRequest(), 3},
      {"empty password", B(1, 1, 'u', 0), &ErrBadRequest(), 0},
      {"version 5", B(5, 1, 'u', 1, 'p'), &ErrUserPassVersion(), 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Feed(tc.wire, [&](TcpConn& c) -> asio::awaitable<void> {
      auto [r, err] = co_await NewUserPassNegotiationRequestFrom(c);
      if (tc.want) {
        EXPECT_EQ(err, *tc.want) << err.Message();
      } else {
        EXPECT_FALSE(err);
        EXPECT_EQ(toolbox::ToString(r.Uname), "bob");
        EXPECT_EQ(toolbox::ToString(r.Passwd), "pw");
        // The password length byte is kept on the record along with the two texts.
        EXPECT_EQ(r.Plen, 2);
      }
      EXPECT_EQ((co_await Rest(c)).size(), tc.left);
    });
  }
}

TEST(Parsers, RequestAndReply) {
  // Name yields a 12-byte field: the length byte 11, then the characters.
  const Bytes host = Name("example.com");  // 11 characters
  struct Case {
    const char* name;
    Bytes wire;
    const Error* want_request;
    const Error* want_reply;
    std::string address;
  };
  // The same bytes feed both the request parser and the reply parser, because both use the layout
  // version, code, reserved, type, address, port. The host case's port {1,0xBB} is 443, and
  // fifteen zeros then 1 is the IPv6 loopback. Address type 2 and an empty name are refused by
  // both parsers, each with its own error.
  const Case cases[] = {
      {"ipv4", B(5, 1, 0, 1, 10, 0, 0, 1, 0, 80), nullptr, nullptr, "10.0.0.1:80"},
      {"host name", Cat(Cat(B(5, 1, 0, 3), host), B(1, 0xBB)), nullptr, nullptr,
       "example.com:443"},
      {"ipv6", Cat(Cat(B(5, 1, 0, 4), Bytes(15, 0)), B(1, 0, 53)), nullptr, nullptr,
       "[::1]:53"},
      {"empty host name", B(5, 1, 0, 3, 0, 0, 80), &ErrBadRequest(), &ErrBadReply(), ""},
      {"address type 2", B(5, 1, 0, 2, 1, 2, 3, 4, 0, 80), &ErrBadRequest(), &ErrBadReply(), ""},
      {"version 4", B(4, 1, 0, 1, 1, 2, 3, 4, 0, 80), &ErrVersion(), &ErrVersion(), ""},
      {"cut in the port", B(5, 1, 0, 1, 1, 2, 3, 4, 0), &toolbox::ErrEOF(), &toolbox::ErrEOF(),
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Feed(tc.wire, [&](TcpConn& c) -> asio::awaitable<void> {
      auto [r, err] = co_await NewRequestFrom(c);
      if (tc.want_request) {
        EXPECT_EQ(err, *tc.want_request) << err.Message();
      } else {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(r.Address(), tc.address);
        EXPECT_EQ(r.DstPort.size(), 2u);
        // Re-encoding the parsed fields must give back the exact wire, so DstAddr for a name holds
        // its length byte too.
        EXPECT_EQ(Cat(Cat(B(r.Ver, r.Cmd, r.Rsv, r.Atyp), r.DstAddr), r.DstPort), tc.wire);
      }
    });
    // A second connection carries a fresh copy of the bytes, because the request parse has already
    // consumed the first.
    Feed(tc.wire, [&](TcpConn& c) -> asio::awaitable<void> {
      auto [r, err] = co_await NewReplyFrom(c);
      if (tc.want_reply) {
        EXPECT_EQ(err, *tc.want_reply) << err.Message();
      } else {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(r.Address(), tc.address);
      }
    });
  }
}

TEST(Parsers, Replies) {
  // A method of 0xFF is accepted and returned as is, while a version byte of 4 is refused.
  Feed(B(5, 0xFF), [](TcpConn& c) -> asio::awaitable<void> {
    auto [r, err] = co_await NewNegotiationReplyFrom(c);
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Method, 0xFF);
  });
  Feed(B(4, 0), [](TcpConn& c) -> asio::awaitable<void> {
    auto [r, err] = co_await NewNegotiationReplyFrom(c);
    EXPECT_EQ(err, ErrVersion());
  });
  // A nonzero user/pass status still parses without error; only the version byte of 5 is refused
  // here.
  Feed(B(1, 1), [](TcpConn& c) -> asio::awaitable<void> {
    auto [r, err] = co_await NewUserPassNegotiationReplyFrom(c);
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Status, 1);
  });
  Feed(B(5, 0), [](TcpConn& c) -> asio::awaitable<void> {
    auto [r, err] = co_await NewUserPassNegotiationReplyFrom(c);
    EXPECT_EQ(err, ErrUserPassVersion());
  });
}

// Writers put the record on the wire as it stands.
TEST(Writers, ByteExact) {
  // Each case writes one record into one end and compares every byte that reaches the other end
  // before the close.
  struct Case {
    const char* name;
    std::function<asio::awaitable<Error>(TcpConn&)> write;
    Bytes want;
  };
  // Declared outside the lambdas so the first case can capture it by reference as the method list.
  const uint8_t methods[] = {0, 2};
  const Case cases[] = {
      {"negotiation request",
       [&](TcpConn& c) { return NewNegotiationRequest(methods).WriteTo(c); }, B(5, 2, 0, 2)},
      {"negotiation reply", [](TcpConn& c) { return NewNegotiationReply(0xFF).WriteTo(c); },
       B(5, 0xFF)},
      {"user/pass request",
       [](TcpConn& c) {
         return NewUserPassNegotiationRequest(toolbox::View("al"), toolbox::View("pwd")).WriteTo(c);
       },
       B(1, 2, 'a', 'l', 3, 'p', 'w', 'd')},
      {"user/pass reply", [](TcpConn& c) { return NewUserPassNegotiationReply(1).WriteTo(c); },
       B(1, 1)},
      {"request",
       [](TcpConn& c) {
         // The name is passed already encoded, length byte included, and goes on the wire verbatim
         // as {3,'a','.','b'}; the port {0,80} is 80 in big-endian order.
         return NewRequest(CmdConnect, ATYPDomain, Name("a.b"), B(0, 80)).WriteTo(c);
       },
       B(5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80)},
      {"reply", [](TcpConn& c) { return NewReply(0, ATYPIPv4, B(1, 2, 3, 4), B(4, 56)).WriteTo(c); },
       B(5, 0, 0, 1, 1, 2, 3, 4, 4, 56)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    toolbox::RunTask([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await testing::Pair();
      // The write must succeed first, and closing the writer is what lets ReadUpTo return once all
      // bytes are in instead of running out its time limit.
      EXPECT_FALSE(co_await tc.write(a));
      a.Close();
      EXPECT_EQ(co_await testing::ReadUpTo(b, 1024, 2), tc.want);
    }());
  }
}

TEST(Writers, FailureReplyFollowsTheRequestFamily) {
  struct Case {
    uint8_t atyp;
    Bytes want;
  };
  // A failure reply carries code 7 and a zeroed address. An IPv6 request gets sixteen zero address
  // bytes and a zero port; IPv4 and domain requests both get the zero IPv4 form.
  const Case cases[] = {
      {ATYPIPv4, B(5, 7, 0, 1, 0, 0, 0, 0, 0, 0)},
      {ATYPDomain, B(5, 7, 0, 1, 0, 0, 0, 0, 0, 0)},
      {ATYPIPv6, Cat(B(5, 7, 0, 4), Bytes(18, 0))},
  };
  for (const auto& tc : cases) {
    // The request has no address bytes at all, so only its type can shape the failure reply.
    Request r = NewRequest(CmdBind, tc.atyp, {}, B(0, 1));
    Reply rep = NewFailureReply(r, RepCommandNotSupported);
    EXPECT_EQ(Cat(Cat(B(rep.Ver, rep.Rep, rep.Rsv, rep.Atyp), rep.BndAddr), rep.BndPort), tc.want);
  }
}

TEST(Datagram, Parse) {
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
    std::string address;
    Bytes data;
  };
  // The datagram header is two reserved bytes, a fragment byte, the type, the address and a
  // two-byte port, and a header with no data is refused. A nonzero fragment byte still parses. A
  // name length of 5 with two characters, a zero length, IPv6 with 17 of 18 bytes, type 2, and
  // three bytes are all bad requests.
  const Case cases[] = {
      {"ipv4 header only", B(0, 0, 0, 1, 1, 2, 3, 4, 0, 53), false, "", {}},
      {"ipv4 one byte", B(0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x'), true, "1.2.3.4:53", B('x')},
      {"fragment parses", B(0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 'x'), true, "1.2.3.4:53", B('x')},
      {"host name", Cat(Cat(B(0, 0, 0, 3), Name("ab")), B(0, 7, 'h', 'i')), true, "ab:7",
       B('h', 'i')},
      {"host name cut", B(0, 0, 0, 3, 5, 'a', 'b'), false, "", {}},
      {"empty host name", B(0, 0, 0, 3, 0, 0, 7, 'x'), false, "", {}},
      {"ipv6 short", Cat(B(0, 0, 0, 4), Bytes(17, 0)), false, "", {}},
      {"ipv6", Cat(Cat(B(0, 0, 0, 4), Bytes(16, 0)), B(0, 9, 'z')), true, "[::]:9", B('z')},
      {"unknown type", B(0, 0, 0, 2, 1, 2, 3, 4, 0, 53, 'x'), false, "", {}},
      {"too short", B(0, 0, 0), false, "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [d, err] = NewDatagramFromBytes(tc.wire);
    if (!tc.ok) {
      EXPECT_EQ(err, ErrBadRequest());
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_EQ(d.Address(), tc.address);
    EXPECT_EQ(d.Data, tc.data);
    EXPECT_EQ(d.Frag, tc.wire[2]);
    // Bytes re-encodes the parsed datagram to exactly the wire it came from, fragment byte
    // included.
    EXPECT_EQ(d.Bytes(), tc.wire);
  }
  // {0x1F,0x90} is port 8080; the built datagram starts with zero reserved and fragment bytes.
  Datagram made = NewDatagram(ATYPIPv4, B(127, 0, 0, 1), B(0x1F, 0x90), B('o', 'k'));
  EXPECT_EQ(made.Bytes(), B(0, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90, 'o', 'k'));
}

TEST(AddressCodec, ParseAddress) {
  struct Case {
    std::string text;
    bool ok;
    uint8_t atyp;
    Bytes addr;
    Bytes port;
  };
  Bytes v6 = B(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
  // IPv4-mapped IPv6 text comes back as IPv4. A non-numeric port, or 65536, becomes port 0 with no
  // error, while 65535 is {0xFF,0xFF}. Names keep their case. An empty host is a domain of length
  // 0, so ":1080" gives {0} and {0x04,0x38}. No colon, or a 256-character host, is an error with
  // no address.
  const Case cases[] = {
      {"1.2.3.4:80", true, ATYPIPv4, B(1, 2, 3, 4), B(0, 80)},
      {"[::ffff:10.0.0.1]:53", true, ATYPIPv4, B(10, 0, 0, 1), B(0, 53)},
      {"[2001:db8::1]:80", true, ATYPIPv6, v6, B(0, 80)},
      {"localhost:x", true, ATYPDomain, Name("localhost"), B(0, 0)},
      {"Example.COM:65535", true, ATYPDomain, Name("Example.COM"), B(0xFF, 0xFF)},
      {":1080", true, ATYPDomain, B(0), B(0x04, 0x38)},
      {"a:65536", true, ATYPDomain, Name("a"), B(0, 0)},
      {"nohost", false, 0, {}, {}},
      {std::string(256, 'h') + ":1", false, 0, {}, {}},
  };
  for (const auto& tc : cases) {
    // The trace is cut to 40 characters so the 256-character host does not flood failure output.
    SCOPED_TRACE(tc.text.substr(0, 40));
    auto [atyp, addr, port, err] = ParseAddress(tc.text);
    if (!tc.ok) {
      EXPECT_TRUE(err);
      EXPECT_TRUE(addr.empty());
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(atyp, tc.atyp);
    EXPECT_EQ(addr, tc.addr);
    EXPECT_EQ(port, tc.port);
  }
}

// The bound address of a reply, from the endpoint, matches the text's encoding: IPv4, IPv6 and
// a closed connection (which has no address and takes the text's error).
TEST(AddressCodec, LocalAddressBlockAgreesWithTheText) {
  // For each loopback family, connects to a listener on an ephemeral port and compares the direct
  // encoding of the local endpoint with the parse of its text, first while open and then after
  // closing.
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto loopback : {asio::ip::address(asio::ip::address_v4::loopback()),
                          asio::ip::address(asio::ip::address_v6::loopback())}) {
      asio::ip::tcp::acceptor acceptor(ex, {loopback, 0});
      asio::ip::tcp::socket sock(ex);
      co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      TcpConn c(std::move(sock));
      for (bool closed : {false, true}) {
        SCOPED_TRACE(loopback.to_string() + (closed ? " closed" : ""));
        // After Close, LocalAddressBlock must report an error, while its type, address and port
        // still equal those parsed from LocalAddr's text.
        if (closed) c.Close();
        auto want = ParseAddress(c.LocalAddr());
        auto got = LocalAddressBlock(c);
        EXPECT_EQ(got.Atyp, want.Atyp);
        EXPECT_EQ(got.Addr, want.Addr);
        EXPECT_EQ(got.Port, want.Port);
        EXPECT_EQ(bool(got.err), closed);
      }
    }
  }());
}

TEST(AddressCodec, ToAddress) {
  Bytes loop6(16, 0);
  loop6[15] = 1;
  Bytes mapped = Cat(Bytes(10, 0), B(0xff, 0xff, 10, 0, 0, 1));
  // A name whose length byte says 5 but which holds two characters, or an empty field, gives an
  // empty string; the unknown type 9 keeps only the port, giving ":1".
  EXPECT_EQ(ToAddress(ATYPDomain, B(5, 'a', 'b'), B(0, 1)), "");
  EXPECT_EQ(ToAddress(ATYPDomain, {}, B(0, 1)), "");
  EXPECT_EQ(ToAddress(ATYPDomain, Name("ab"), B(0, 1)), "ab:1");
  EXPECT_EQ(ToAddress(ATYPIPv6, loop6, B(0, 0x35)), "[::1]:53");
  EXPECT_EQ(ToAddress(ATYPIPv6, mapped, B(0, 0x35)), "10.0.0.1:53");
  // {0x1F,0x90} is 31*256+144 = 8080.
  EXPECT_EQ(ToAddress(ATYPIPv4, B(192, 168, 1, 9), B(0x1F, 0x90)), "192.168.1.9:8080");
  EXPECT_EQ(ToAddress(9, B(1, 2, 3, 4), B(0, 1)), ":1");
}

// FormatByte prints lowercase hex without padding. FormatBytes lists such bytes comma-separated
// inside "[]byte{...}". FormatText quotes the text and escapes quotes and newlines.
TEST(DebugFormat, GoSharpV) {
  EXPECT_EQ(FormatByte(5), "0x5");
  EXPECT_EQ(FormatByte(255), "0xff");
  EXPECT_EQ(FormatBytes(B(0, 0x1b)), "[]byte{0x0, 0x1b}");
  EXPECT_EQ(FormatBytes({}), "[]byte{}");
  EXPECT_EQ(FormatText("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace socks5
