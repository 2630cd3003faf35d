// The relay against local TCP and UDP peers: bytes pass unchanged, each UDP client has its own
// remote socket, idle exchanges end, and failures stay per connection.
#include "fenro/relay.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <set>

#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using toolbox::Bytes;
using toolbox::TcpConn;
using toolbox::UdpConn;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Wraps ListenAndServe so it can run as a detached task; the error it returns once Shutdown closes
// the listeners is dropped.
asio::awaitable<void> Serve(std::shared_ptr<Relay> relay) { co_await relay->ListenAndServe(); }

// Starts the relay on free loopback ports and waits until both listeners are open.
asio::awaitable<std::shared_ptr<Relay>> StartRelay(const std::string& remote, int tcpDeadline = 0,
                                                   int udpDeadline = 60) {
  // Port 0 lets the system pick free ports for both listeners, and 60 goes in as tcpTimeout; the
  // remote is resolved here, so callers start their peer before the relay.
  auto [relay, err] = NewRelay("127.0.0.1:0", remote, 60, tcpDeadline, udpDeadline);
  EXPECT_FALSE(err) << err.Message();
  // Spawned, not awaited, because ListenAndServe only returns when a listener fails.
  toolbox::Spawn(toolbox::LocalExecutor(), Serve(relay));
  // Polls at most 200 times, 5 ms apart (about a second), then returns the relay anyway, so a
  // relay that never opens makes later steps fail instead of hanging the test.
  for (int i = 0; i < 200; ++i) {
    if (relay->TCPListenAddr().port() != 0 && relay->UDPListenAddr().port() != 0) break;
    co_await toolbox::Sleep(5ms);
  }
  co_return relay;
}

// A UDP peer that answers every datagram with the sender's port followed by the datagram, and
// remembers the source ports it saw.
struct UdpPeer {
  std::shared_ptr<udp::socket> socket;
  // Shared with the Run task, so the test can still read the ports it saw; each distinct source
  // port is one remote socket the relay opened.
  std::shared_ptr<std::set<uint16_t>> ports = std::make_shared<std::set<uint16_t>>();
  bool answer = true;

  static asio::awaitable<void> Run(std::shared_ptr<udp::socket> s,
                                   std::shared_ptr<std::set<uint16_t>> ports, bool answer) {
    uint8_t buf[2048];
    for (;;) {
      udp::endpoint from;
      // kTuple yields the error code and byte count instead of throwing; any error, including the
      // one from closing the socket when the test ends, stops the loop.
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, toolbox::kTuple);
      if (ec) co_return;
      ports->insert(from.port());
      // A silent peer still records the sender's port, so a test can tell that a new remote socket
      // appeared.
      if (!answer) continue;
      // A datagram "a1" from port 40000 is answered with "40000:a1"; the prefix tells which relay
      // socket sent it.
      std::string reply = std::to_string(from.port()) + ":" + std::string(buf, buf + n);
      co_await s->async_send_to(asio::buffer(reply), from, toolbox::kTuple);
    }
  }
};

asio::awaitable<UdpPeer> StartUdpPeer(bool answer = true) {
  UdpPeer p;
  p.socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor,
                                           udp::endpoint(asio::ip::address_v4::loopback(), 0));
  p.answer = answer;
  // Run gets the socket and the port set by shared_ptr, so both outlive the local p after it is
  // returned.
  toolbox::Spawn(co_await asio::this_coro::executor, UdpPeer::Run(p.socket, p.ports, answer));
  co_return p;
}

// Sends one datagram from c to the relay and waits up to a second for the answer.
asio::awaitable<std::string> Ask(udp::socket& c, udp::endpoint relay, const std::string& text) {
  co_await c.async_send_to(asio::buffer(text), relay, toolbox::kTuple);
  char buf[2048];
  asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
  udp::endpoint from;
  // Races the receive against a one-second timer; the || operator cancels whichever loses, and
  // variant index 0 is the receive.
  auto which = co_await (c.async_receive_from(asio::buffer(buf), from, toolbox::kTuple) ||
                         timer.async_wait(toolbox::kTuple));
  // A timeout and a failed receive both come back as an empty string, which the tests read as no
  // answer.
  if (which.index() != 0) co_return "";
  auto [ec, n] = std::get<0>(which);
  if (ec) co_return "";
  co_return std::string(buf, n);
}

udp::endpoint UdpTarget(const Relay& r) {
  return {asio::ip::address_v4::loopback(), r.UDPListenAddr().port()};
}

TEST(RelayUDP, ClientsGetOwnRemoteSocketsAndAnswers) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = co_await StartUdpPeer();
    auto relay = co_await StartRelay("127.0.0.1:" + std::to_string(peer.socket->local_endpoint().port()));
    // Two sockets on different ports, so the relay sees two distinct client addresses.
    udp::socket a(ex, udp::endpoint(udp::v4(), 0)), b(ex, udp::endpoint(udp::v4(), 0));
    auto ra1 = co_await Ask(a, UdpTarget(*relay), "a1");
    auto rb1 = co_await Ask(b, UdpTarget(*relay), "b1");
    auto ra2 = co_await Ask(a, UdpTarget(*relay), "a2");
    // Each answer comes back to its own client, and a client keeps its remote socket.
    EXPECT_NE(ra1, "");
    EXPECT_NE(rb1, "");
    // Returns early because find on an empty reply gives npos, and substr(npos) on an empty string
    // would throw.
    if (ra1.empty() || rb1.empty()) co_return;
    auto port_of = [](const std::string& r) { return r.substr(0, r.find(':')); };
    EXPECT_EQ(ra1.substr(ra1.find(':')), ":a1");
    EXPECT_EQ(rb1.substr(rb1.find(':')), ":b1");
    // The same prefix on a1 and a2 shows a's second datagram left through the same remote socket;
    // a different one for b shows b got its own.
    EXPECT_EQ(port_of(ra1), port_of(ra2));
    EXPECT_NE(port_of(ra1), port_of(rb1));
    // Exactly two source ports at the peer: one per client, and none added by a's second datagram.
    EXPECT_EQ(peer.ports->size(), 2u);
    EXPECT_EQ(relay->UDPExchanges.Size(), 2u);
    relay->Shutdown();
    peer.socket->close();
  }());
}

TEST(RelayUDP, SilentRemoteEndsExchange) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = co_await StartUdpPeer(/*answer=*/false);
    auto relay = co_await StartRelay(
        "127.0.0.1:" + std::to_string(peer.socket->local_endpoint().port()), 0, 1);
    udp::socket a(ex, udp::endpoint(udp::v4(), 0));
    // Captures stderr so the log line written when the exchange ends can be checked.
    testing::internal::CaptureStderr();
    co_await a.async_send_to(asio::buffer(std::string("x")), UdpTarget(*relay), toolbox::kTuple);
    co_await toolbox::Sleep(300ms);
    EXPECT_EQ(relay->UDPExchanges.Size(), 1u);
    // By now about 1.8 s have passed, beyond the 1 s deadline, so the exchange must be gone.
    co_await toolbox::Sleep(1500ms);
    EXPECT_EQ(relay->UDPExchanges.Size(), 0u);
    auto log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("i/o timeout"), std::string::npos) << log;
    // The next datagram opens a new remote socket.
    co_await a.async_send_to(asio::buffer(std::string("y")), UdpTarget(*relay), toolbox::kTuple);
    co_await toolbox::Sleep(300ms);
    EXPECT_EQ(relay->UDPExchanges.Size(), 1u);
    // A second source port at the peer shows the new exchange used a fresh remote socket.
    EXPECT_EQ(peer.ports->size(), 2u);
    relay->Shutdown();
    peer.socket->close();
  }());
}

// An echo server that answers each connection with everything it sent, once it has sent all.
asio::awaitable<void> EchoAfterEOF(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(toolbox::kTuple);
    if (ec) co_return;
    TcpConn c(std::move(s));
    Bytes all;
    uint8_t buf[65536];
    for (;;) {
      // Any read error ends the collecting, not only EOF, and whatever arrived is still written
      // back.
      auto [n, err] = co_await c.Read(buf);
      if (err) break;
      all.insert(all.end(), buf, buf + n);
    }
    co_await c.Write(all);
  }
}

TEST(RelayTCP, CarriesBytesBothWays) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(
        ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    toolbox::Spawn(ex, EchoAfterEOF(acceptor));
    auto relay =
        co_await StartRelay("127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()));
    tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), relay->TCPListenAddr().port()},
                             asio::use_awaitable);
    TcpConn c(std::move(s));
    // 2 << 20 is 2 MiB; the pattern i ^ (i >> 9) changes every 512 bytes (i = 512 gives byte 1),
    // so a lost, repeated or reordered chunk changes the content.
    Bytes sent(2 << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i ^ (i >> 9));
    EXPECT_FALSE(co_await c.Write(sent));
    // Half-closing carries EOF through the relay to the echo server, which answers only after it;
    // without it both sides would wait forever.
    c.CloseWrite();
    Bytes got;
    uint8_t buf[65536];
    // Reads until EOF, which comes once the echo server has written everything and the relay
    // passes its close on.
    for (;;) {
      auto [n, err] = co_await c.Read(buf);
      if (err) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, sent);
    relay->Shutdown();
    acceptor->close();
  }());
}

TEST(RelayTCP, UnreachableRemoteFailsEachConnectionOnly) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port that was free a moment ago refuses connections.
    uint16_t dead;
    {
      tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      dead = a.local_endpoint().port();
    }
    // The remote is a numeric address, so NewRelay succeeds; only each dial to it fails.
    auto relay = co_await StartRelay("127.0.0.1:" + std::to_string(dead));
    testing::internal::CaptureStderr();
    // Two connections in turn show that one failed dial leaves the listener accepting.
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(ex);
      co_await s.async_connect({asio::ip::address_v4::loopback(), relay->TCPListenAddr().port()},
                               asio::use_awaitable);
      TcpConn c(std::move(s));
      // A five-second deadline keeps the test from hanging if the relay never ends the client's
      // connection.
      c.SetDeadline(toolbox::DeadlineIn(5));
      uint8_t b[1];
      auto [n, err] = co_await c.Read(b);
      // Depending on timing, the client sees the relay's close either as EOF or as a reset.
      EXPECT_TRUE(err == toolbox::ErrEOF() || err.Code() == asio::error::connection_reset)
          << err.Message();
    }
    auto log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Counts every "refused" in the log, stepping past each match with ++at; exactly two means one
    // logged failure per connection.
    for (size_t at = 0; (at = log.find("refused", at)) != std::string::npos; ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    relay->Shutdown();
  }());
}

}  // namespace
}  // namespace fenro
