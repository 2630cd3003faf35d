// The server engine against raw clients on loopback: negotiation and request answers byte for
// byte, malformed input, CONNECT, and the UDP relay with its association rule.
#include "socks5/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "socks5/test_support.h"
#include "toolbox/stats.h"
#include "toolbox/testing.h"

namespace socks5 {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using testing::B;
using testing::Cat;
using toolbox::Bytes;
using toolbox::TcpConn;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const auto kLoop = asio::ip::make_address("127.0.0.1");

// Big-endian port, high byte first: 12345 gives 0x30, 0x39.
Bytes PortBytes(uint16_t p) { return B(p >> 8, p & 0xff); }

asio::awaitable<void> RunEngine(std::shared_ptr<Server> s, std::shared_ptr<Handler> h) {
  co_await s->Run(std::move(h));
}

// An engine on a free loopback port, serving once its TCP listener answers.
asio::awaitable<std::shared_ptr<Server>> StartEngine(std::string user = "", std::string pass = "",
                                                     std::string ip = "127.0.0.1",
                                                     int udpDeadline = 60, int sessionTime = 60,
                                                     std::shared_ptr<Handler> h = nullptr) {
  // Stops the loop after 400 tries of 5 ms, about 2 s, and returns the server even if it never
  // answered, so a dead engine shows up as failed expectations later in the test.
  uint16_t port = testing::FreePort();
  auto [s, err] = NewClassicServer("127.0.0.1:" + std::to_string(port), ip, user, pass, 60, 0,
                                   udpDeadline, sessionTime);
  EXPECT_FALSE(err) << err.Message();
  toolbox::Spawn(toolbox::LocalExecutor(), RunEngine(s, std::move(h)));
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 400; ++i) {
    tcp::socket probe(ex);
    auto [ec] = co_await probe.async_connect(s->TCPAddr, toolbox::kTuple);
    // Ready means the TCP probe connected and the UDP socket exists; each probe closes when it
    // goes out of scope at the end of its iteration.
    if (!ec && s->UDPConn) break;
    co_await toolbox::Sleep(5ms);
  }
  co_return s;
}

asio::awaitable<TcpConn> Connect(const tcp::endpoint& ep) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, asio::use_awaitable);
  co_return TcpConn(std::move(sock));
}

// True when the peer closes within the limit (bytes before the close are skipped).
asio::awaitable<bool> ClosedByPeer(TcpConn& c, int seconds = 5) {
  // Any error other than the read timeout counts as a close, so both EOF and a reset return true.
  c.SetReadDeadline(toolbox::DeadlineIn(seconds));
  uint8_t buf[256];
  for (;;) {
    auto [n, err] = co_await c.Read(buf);
    if (err) co_return err != toolbox::ErrTimeout();
  }
}

// A TCP echo server that remembers the port of its last peer.
struct Echo {
  tcp::endpoint ep;
  // Shared with the detached accept loop, so the port is still updated after StartEcho has
  // returned the Echo.
  std::shared_ptr<uint16_t> last_peer_port = std::make_shared<uint16_t>(0);
};

// Echoes each chunk back until a read or write fails, then ends and drops the socket.
asio::awaitable<void> EchoConn(tcp::socket s) {
  uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), toolbox::kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), toolbox::kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> EchoLoop(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<uint16_t> last) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(toolbox::kTuple);
    if (ec) co_return;
    *last = s.remote_endpoint().port();
    toolbox::Spawn(co_await asio::this_coro::executor, EchoConn(std::move(s)));
  }
}

asio::awaitable<Echo> StartEcho() {
  auto a = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor, tcp::endpoint(kLoop, 0));
  Echo e;
  e.ep = a->local_endpoint();
  toolbox::Spawn(co_await asio::this_coro::executor, EchoLoop(a, e.last_peer_port));
  co_return e;
}

// A UDP echo that prefixes each answer with its tag, so a client can tell two echoes apart.
asio::awaitable<void> UdpEchoLoop(std::shared_ptr<udp::socket> s, std::string tag) {
  uint8_t buf[2048];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, toolbox::kTuple);
    if (ec) co_return;
    std::string reply = tag + std::string(buf, buf + n);
    co_await s->async_send_to(asio::buffer(reply), from, toolbox::kTuple);
  }
}

asio::awaitable<udp::endpoint> StartUdpEcho(std::string tag) {
  auto s = std::make_shared<udp::socket>(co_await asio::this_coro::executor, udp::endpoint(kLoop, 0));
  auto ep = s->local_endpoint();
  toolbox::Spawn(co_await asio::this_coro::executor, UdpEchoLoop(s, tag));
  co_return ep;
}

// One datagram, or empty after the limit.
asio::awaitable<Bytes> Receive(udp::socket& s, std::chrono::milliseconds limit = 3000ms) {
  // 65536 bytes fit any UDP payload, so a datagram is never cut.
  Bytes buf(65536);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  udp::endpoint from;
  // The || operator waits for whichever finishes first and cancels the other; index 0 means the
  // receive won. A datagram of zero bytes would also come back empty.
  auto r = co_await (s.async_receive_from(asio::buffer(buf), from, toolbox::kTuple) ||
                     timer.async_wait(toolbox::kTuple));
  if (r.index() != 0) co_return Bytes{};
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return Bytes{};
  buf.resize(n);
  co_return buf;
}

Bytes V4(const udp::endpoint& ep) { return Cat(B(1, 127, 0, 0, 1), PortBytes(ep.port())); }

// RSV 00 00, FRAG, the IPv4 target, then the data: "ping" to port 0x1234 gives 00 00 00 01 7f 00
// 00 01 12 34 'p' 'i' 'n' 'g'.
Bytes DatagramTo(const udp::endpoint& dst, std::string data, uint8_t frag = 0) {
  return Cat(Cat(B(0, 0, frag), V4(dst)), toolbox::ToBytes(data));
}

// Runs body with stderr captured and returns what was logged.
std::string Logged(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  // Body runs synchronously between the capture calls, so every log line of the engine it drives
  // lands in the returned text.
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Each case writes its bytes, expects exactly the server's answer followed by a close, checks that
// a fresh connection is still served, and looks for the case's message in the log.
TEST(Engine, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::string user, pass;
    Bytes send;
    Bytes want;  // every byte the server sends before it closes
    const char* log;
  };
  // The address and port part of an IPv4 failure reply from NewFailureReply.
  Bytes z6 = B(1, 0, 0, 0, 0, 0, 0);  // ATYP 1, 0.0.0.0, port 0
  Bytes ok = B(5, 0);
  // With credentials, a reply starts 05 02, then the sub-negotiation answer 01 00 or 01 01. A
  // wrong credentials version gets no sub-negotiation answer at all, and version 4 or zero methods
  // get no bytes before the close.
  const Case cases[] = {
      {"method 2 offered to an open server", "", "", B(5, 1, 2), B(5, 0xFF),
       "Unsupport method"},
      {"user name without password means method 0", "u", "", B(5, 1, 2), B(5, 0xFF),
       "Unsupport method"},
      {"wrong password", "u", "p", B(5, 1, 2, 1, 1, 'u', 1, 'x'), B(5, 2, 1, 1),
       "Invalid Username or Password for Auth"},
      {"password prefix", "u", "pw", B(5, 1, 2, 1, 1, 'u', 1, 'p'), B(5, 2, 1, 1),
       "Invalid Username or Password for Auth"},
      {"credentials version 5", "u", "p", B(5, 1, 2, 5, 1, 'u', 1, 'p'), B(5, 2),
       "Invalid Version of Username Password Auth"},
      {"BIND, right credentials", "u", "p",
       Cat(B(5, 1, 2, 1, 1, 'u', 1, 'p'), B(5, 2, 0, 1, 1, 2, 3, 4, 0, 80)),
       Cat(B(5, 2, 1, 0, 5, 7, 0), z6), "Unsupport Command"},
      {"BIND to a host name", "", "", Cat(B(5, 1, 0), B(5, 2, 0, 3, 1, 'h', 0, 80)),
       Cat(Cat(B(5, 0), B(5, 7, 0)), z6), "Unsupport Command"},
      {"BIND to IPv6", "", "", Cat(Cat(B(5, 1, 0, 5, 2, 0, 4), Bytes(16, 1)), B(0, 80)),
       Cat(Cat(B(5, 0, 5, 7, 0, 4), Bytes(16, 0)), B(0, 0)), "Unsupport Command"},
      {"version 4", "", "", B(4, 1, 0), {}, "Invalid Version"},
      {"no methods", "", "", B(5, 0), {}, "Bad Request"},
      {"address type 2", "", "", B(5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 80), ok, "Bad Request"},
      {"empty host name", "", "", B(5, 1, 0, 5, 1, 0, 3, 0, 0, 80), ok, "Bad Request"},
      {"request cut short", "", "", B(5, 1, 0, 5, 1), ok, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto log = Logged([&] {
      toolbox::RunTask([&]() -> asio::awaitable<void> {
        auto s = co_await StartEngine(tc.user, tc.pass);
        auto c = co_await Connect(s->TCPAddr);
        co_await c.Write(tc.send);
        // Half-closing makes the server hit the end of the stream mid-request, which the log
        // reports as EOF.
        if (std::string(tc.name) == "request cut short") c.CloseWrite();
        // Everything the server says, then its close, well before the read limit.
        auto start = std::chrono::steady_clock::now();
        // Asking for 64 more bytes than expected makes any extra byte from the server break the
        // equality.
        EXPECT_EQ(co_await testing::ReadUpTo(c, tc.want.size() + 64, 3), tc.want);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        // The engine keeps serving after the bad connection.
        auto again = co_await Connect(s->TCPAddr);
        // Method 0xEE is never accepted, so any serving engine answers 05 FF.
        co_await again.Write(B(5, 1, 0xEE));
        EXPECT_EQ(co_await testing::ReadUpTo(again, 2, 3), B(5, 0xFF));
        s->Stop();
      }());
    });
    EXPECT_THAT(log, HasSubstr(tc.log));
  }
}

TEST(Engine, ConnectRelaysAndReportsTheOutgoingAddress) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto echo = co_await StartEcho();
    auto s = co_await StartEngine();
    auto c = co_await Connect(s->TCPAddr);
    co_await c.Write(Cat(B(5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1), PortBytes(echo.ep.port())));
    auto reply = co_await testing::ReadUpTo(c, 12, 3);
    EXPECT_EQ(reply.size(), 12u);
    if (reply.size() != 12u) co_return;
    // Bytes 8 and 9, the last two octets of the bound address, are left unchecked.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), B(5, 0, 5, 0, 0, 1, 127, 0));
    EXPECT_EQ(Bytes(reply.begin() + 10, reply.end()), PortBytes(*echo.last_peer_port));
    // The pattern i * 7 cycles through byte values, so a lost, repeated or reordered chunk changes
    // the echoed result.
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    co_await c.Write(big);
    // 300000 bytes force the relay through many reads and writes in each direction.
    EXPECT_EQ(co_await testing::ReadUpTo(c, big.size(), 5), big);
    s->Stop();
  }());
}

TEST(Engine, ConnectFailureAnswersHostUnreachable) {
  auto log = Logged([] {
    toolbox::RunTask([]() -> asio::awaitable<void> {
      // Nothing listens on this port, so the dial is refused and the reply is REP 4 with the zero
      // IPv4 address and port 0.
      uint16_t closed = testing::FreePort();
      auto s = co_await StartEngine();
      auto c = co_await Connect(s->TCPAddr);
      co_await c.Write(Cat(B(5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1), PortBytes(closed)));
      EXPECT_EQ(co_await testing::ReadUpTo(c, 64, 3),
                B(5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0));
      EXPECT_TRUE(co_await ClosedByPeer(c));
      s->Stop();
    }());
  });
  // The dial error text is logged, not sent; the client sees only REP 4.
  EXPECT_THAT(log, HasSubstr("refused"));
}

// The control connection of a UDP association, opened and answered.
asio::awaitable<TcpConn> Associate(Server& s, Bytes announced, Bytes auth = B(5, 1, 0),
                                   size_t auth_reply = 2) {
  auto c = co_await Connect(s.TCPAddr);
  // Auth bytes, then UDP ASSOCIATE (CMD 3) with the announced address.
  co_await c.Write(Cat(Cat(auth, B(5, 3, 0)), announced));
  // The reply is read as IPv4 form, 10 bytes, after auth_reply bytes of negotiation: 2 for method
  // 0 (05 00) or 4 for credentials (05 02 01 00).
  auto reply = co_await testing::ReadUpTo(c, auth_reply + 10, 3);
  EXPECT_EQ(reply.size(), auth_reply + 10);
  co_return c;
}

TEST(Engine, UDPRelayCarriesTheClientsOwnAddress) {
  auto log = Logged([] {
    toolbox::RunTask([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto first = co_await StartUdpEcho("1:");
      auto second = co_await StartUdpEcho("2:");
      auto s = co_await StartEngine();
      udp::socket client(ex, udp::endpoint(kLoop, 0));
      auto me = client.local_endpoint();
      auto control = co_await Associate(*s, V4(me));
      // The relay listens for UDP on the same port number as the TCP listener.
      udp::endpoint relay(kLoop, s->TCPAddr.port());
      co_await client.async_send_to(asio::buffer(DatagramTo(first, "ping")), relay, asio::use_awaitable);
      // The answer's header carries the client's own announced address, not the echo it came from,
      // and the data carries the first echo's tag.
      EXPECT_EQ(co_await Receive(client), Cat(B(0, 0, 0), Cat(V4(me), toolbox::ToBytes("1:ping"))));
      // The exchange is bound to the first destination.
      co_await client.async_send_to(asio::buffer(DatagramTo(second, "pong")), relay, asio::use_awaitable);
      // Sent to the second echo, yet answered with the tag "1:".
      EXPECT_EQ(co_await Receive(client), Cat(B(0, 0, 0), Cat(V4(me), toolbox::ToBytes("1:pong"))));
      // Dropped: a fragment and a header without data.
      co_await client.async_send_to(asio::buffer(DatagramTo(first, "frag", 1)), relay, asio::use_awaitable);
      // A header with no data fails the parse with Bad Request, which is why that text must appear
      // in the log.
      co_await client.async_send_to(asio::buffer(Cat(B(0, 0, 0), V4(first))), relay, asio::use_awaitable);
      EXPECT_TRUE((co_await Receive(client, 500ms)).empty());
      s->Stop();
    }());
  });
  EXPECT_THAT(log, HasSubstr("Ignore frag 1"));
  EXPECT_THAT(log, HasSubstr("Bad Request"));
}

TEST(Engine, AssociationAnnouncesTheConfiguredIP) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    // The configured IP appears in the reply in place of the listener's own address.
    auto s = co_await StartEngine("", "", "203.0.113.7");
    auto c = co_await Connect(s->TCPAddr);
    co_await c.Write(B(5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(co_await testing::ReadUpTo(c, 12, 3),
              Cat(B(5, 0, 5, 0, 0, 1, 203, 0, 113, 7), PortBytes(s->TCPAddr.port())));
    s->Stop();
  }());
}

TEST(Engine, AssociationEnds) {
  // Port 0 announced: held for the session time, then closed; datagrams keep flowing.
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = co_await StartUdpEcho("");
    // udpDeadline 60, sessionTime 1.
    auto s = co_await StartEngine("", "", "127.0.0.1", 60, 1);
    auto control = co_await Associate(*s, B(1, 0, 0, 0, 0, 0, 0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await ClosedByPeer(control, 5));
    // The lower bound shows the close waited for the one-second session time, with 200 ms of
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    udp::socket client(ex, udp::endpoint(kLoop, 0));
    co_await client.async_send_to(asio::buffer(DatagramTo(echo, "after")), udp::endpoint(kLoop, s->TCPAddr.port()), asio::use_awaitable);
    // A socket that was never announced is still relayed after the control connection is gone.
    EXPECT_FALSE((co_await Receive(client)).empty());
    s->Stop();
  }());
  // The exchange of the announced address idles out and wakes its control connection.
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = co_await StartUdpEcho("");
    // udpDeadline 1 lets the exchange idle out within a second.
    auto s = co_await StartEngine("", "", "127.0.0.1", 1);
    udp::socket client(ex, udp::endpoint(kLoop, 0));
    auto control = co_await Associate(*s, V4(client.local_endpoint()));
    co_await client.async_send_to(asio::buffer(DatagramTo(echo, "x")), udp::endpoint(kLoop, s->TCPAddr.port()), asio::use_awaitable);
    EXPECT_FALSE((co_await Receive(client)).empty());
    EXPECT_TRUE(co_await ClosedByPeer(control, 5));
    // The idled-out exchange has been removed from the table.
    EXPECT_EQ(s->UDPExchanges.Size(), 0u);
    s->Stop();
  }());
  // The client closing its control connection ends the association at once.
  toolbox::RunTask([]() -> asio::awaitable<void> {
    // The gauge follows live TCP connections of the engine, so each control connection adds one
    // while it is open.
    auto& live = toolbox::GetGauge("socks5.tcp");
    auto s = co_await StartEngine();
    co_await toolbox::Sleep(200ms);  // connections of earlier cases finish closing
    // Taken after the sleep, so leftover connections of the earlier runs are not counted in the
    // difference.
    auto before = live.Value();
    {
      auto control = co_await Associate(*s, B(1, 127, 0, 0, 1, 0x30, 0x39));
      auto other = co_await Associate(*s, B(1, 0, 0, 0, 0, 0, 0));
      EXPECT_EQ(live.Value(), before + 2);
    }
    // Leaving the block destroyed both client connections; polls for up to about 2 s for the
    // engine to notice and drop them.
    for (int i = 0; i < 200 && live.Value() != before; ++i) co_await toolbox::Sleep(10ms);
    EXPECT_EQ(live.Value(), before);
    s->Stop();
  }());
}

TEST(Engine, WithCredentialsOnlyAssociatedAddressesMayRelay) {
  auto log = Logged([] {
    toolbox::RunTask([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto echo = co_await StartUdpEcho("");
      auto s = co_await StartEngine("u", "p");
      udp::endpoint relay(kLoop, s->TCPAddr.port());
      udp::socket client(ex, udp::endpoint(kLoop, 0));
      // A second loopback address, so the stranger's datagrams come from a host with no
      // association.
      udp::socket stranger(ex, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
      auto send = [&](udp::socket& from) -> asio::awaitable<void> {
        auto d = DatagramTo(echo, "hi");
        co_await from.async_send_to(asio::buffer(d), relay, asio::use_awaitable);
      };
      co_await send(client);
      // With credentials set, a datagram from an address with no association is dropped without an
      // answer.
      EXPECT_TRUE((co_await Receive(client, 500ms)).empty()) << "no association yet";
      {
        auto control = co_await Associate(*s, V4(client.local_endpoint()),
                                          B(5, 1, 2, 1, 1, 'u', 1, 'p'), 4);
        co_await send(client);
        EXPECT_FALSE((co_await Receive(client)).empty());
        co_await send(stranger);
        EXPECT_TRUE((co_await Receive(stranger, 500ms)).empty());
      }
      // Time for the engine to see the control connection close and remove the association.
      co_await toolbox::Sleep(200ms);
      co_await send(client);
      EXPECT_TRUE((co_await Receive(client, 500ms)).empty()) << "association closed";
      s->Stop();
    }());
  });
  // The drop of the stranger's datagram is logged with its source address.
  EXPECT_THAT(log, HasSubstr("Drop UDP datagram from 127.0.0.2"));
}

}  // namespace
}  // namespace socks5
