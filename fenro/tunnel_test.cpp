// The tunnel's wire against a small fixture server built from the protocol functions: what the
// first frame and each sealed datagram carry, replies delivered as bare bytes, token failures.
#include "fenro/tunnel.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fenro/encrypt.h"
#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Shared by the tunnel and the fixture server, so both derive the same keys.
const std::string kPassword = "tunnel-test";

// Takes the tunnel by value, so the coroutine frame keeps it alive while it serves.
asio::awaitable<void> Serve(std::shared_ptr<Tunnel> t) { co_await t->ListenAndServe(); }

// A free port on 127.0.0.1 for both TCP and UDP, so the tunnel's two listeners share it.
uint16_t FreePort() {
  // Tries ports until a TCP port is also free for UDP. The acceptor and the socket close when they
  // leave scope, so the port is released for the tunnel to bind.
  for (;;) {
    tcp::acceptor a(toolbox::Io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t port = a.local_endpoint().port();
    asio::error_code ec;
    udp::socket u(toolbox::Io());
    u.open(udp::v4());
    u.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return port;
  }
}

struct Started {
  std::shared_ptr<Tunnel> tunnel;
  uint16_t port;
};

asio::awaitable<Started> StartTunnel(const std::string& to, uint16_t server_port,
                                     std::shared_ptr<plugin::TokenGetter> tokens = nullptr) {
  uint16_t port = FreePort();
  auto [t, err] = NewTunnel("127.0.0.1:" + std::to_string(port), to,
                            "127.0.0.1:" + std::to_string(server_port), kPassword, 60, 0, 60);
  EXPECT_FALSE(err) << err.Message();
  // Set before serving starts, as SetTokenGetter requires.
  if (tokens) t->SetTokenGetter(tokens);
  toolbox::Spawn(toolbox::LocalExecutor(), Serve(t));
  // Waits up to about one second for both listeners to report a real port. The test goes on even
  // if they never do.
  for (int i = 0; i < 200 && (t->TCPListenAddr().port() == 0 || t->UDPListenAddr().port() == 0);
       ++i) {
    co_await toolbox::Sleep(5ms);
  }
  co_return Started{t, port};
}

asio::awaitable<toolbox::TcpConn> Connect(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return toolbox::TcpConn(std::move(s));
}

// Accepts one connection as the server would: the client's salt and first frame, answered with
// the server's salt and one frame holding "pong:" and the client's next frame.
asio::awaitable<Bytes> AcceptFirstFrame(tcp::acceptor& acceptor) {
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  toolbox::TcpConn c(std::move(s));
  // Plays the server: reads the client's salt and derives the opening key from it and the
  // password.
  uint8_t salt[kSaltSize];
  EXPECT_FALSE(co_await c.ReadFull(salt));
  auto [key, kerr] = GetKey(toolbox::View(kPassword), salt);
  EXPECT_FALSE(kerr);
  auto [first, ferr] = co_await ReadFrom(c, key, salt, true);
  EXPECT_FALSE(ferr) << ferr.Message();
  // The second frame is read from the nonce the first one left, because the frames of a connection
  // share one nonce sequence.
  auto [next, nerr] = co_await ReadFrom(c, key, first.nonce, false);
  EXPECT_FALSE(nerr) << nerr.Message();
  auto [mine, perr] = PrepareKey(toolbox::View(kPassword));
  // Answers with its own salt, then a single sealed frame.
  co_await c.Write(mine.salt);
  Bytes reply = toolbox::ToBytes("pong:");
  reply.insert(reply.end(), next.payload.begin(), next.payload.end());
  co_await WriteTo(c, reply, mine.key, mine.salt, false);
  // The half-close is what the tunnel must pass on to the application as the end of its stream.
  c.CloseWrite();
  // Wait for the tunnel to pass the end on and finish.
  Bytes b(16);
  // Returns once the tunnel closes its side or sends more.
  co_await c.Read(b);
  co_return first.payload;
}

TEST(TunnelTCP, FirstFrameNamesDestinationUnresolved) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto t = co_await StartTunnel("example.org:443", server.local_endpoint().port());
    auto app = co_await Connect(t.port);
    Bytes first, answer;
    // Sends "ping", then collects everything until the read fails.
    auto client = [&]() -> asio::awaitable<void> {
      co_await app.Write(toolbox::View("ping"));
      Bytes buf(64);
      for (;;) {
        auto [n, err] = co_await app.Read(buf);
        if (err) break;  // the server's end reaches the application
        answer.insert(answer.end(), buf.begin(), buf.begin() + n);
      }
      app.Close();
    };
    // The && operator runs the server and the client concurrently and waits for both.
    co_await ([&]() -> asio::awaitable<void> { first = co_await AcceptFirstFrame(server); }() &&
              client());
    // The host name travels unresolved: ATYP 3, length 11, the name, then 0x01 0xBB for port 443.
    Bytes want = {3, 11};
    for (char ch : std::string("example.org")) want.push_back(static_cast<uint8_t>(ch));
    want.push_back(0x01);
    want.push_back(0xBB);
    EXPECT_EQ(first, want);
    // "pong:ping" proves that "ping" travelled as the frame after the opening.
    EXPECT_EQ(toolbox::ToString(answer), "pong:ping");
    t.tunnel->Shutdown();
  }());
}

TEST(TunnelUDP, DatagramCarriesAddressAndAnswerIsBare) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    udp::socket server(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto t = co_await StartTunnel("8.8.8.8:53", server.local_endpoint().port());
    // Bound to any address on port 0; its address is what the tunnel keys the exchange on.
    udp::socket app(ex, udp::endpoint(udp::v4(), 0));
    udp::endpoint tunnel_ep(asio::ip::address_v4::loopback(), t.port);
    co_await app.async_send_to(asio::buffer(std::string("query")), tunnel_ep, asio::use_awaitable);
    Bytes buf(2048);
    udp::endpoint from;
    size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    auto [opened, err] = co_await Decrypt(toolbox::View(kPassword), Bytes(buf.begin(), buf.begin() + n), nullptr);
    EXPECT_FALSE(err) << err.Message();
    if (err) co_return;
    EXPECT_EQ(opened.atyp, 1);
    EXPECT_EQ(opened.addr, (Bytes{8, 8, 8, 8}));
    EXPECT_EQ(opened.port, (Bytes{0, 53}));
    EXPECT_EQ(toolbox::ToString(opened.data), "query");
    // The server's reply names the client's own address; only the data reaches the application.
    Bytes plain = {1, 127, 0, 0, 1, 0, 0};
    for (char ch : std::string("answer")) plain.push_back(static_cast<uint8_t>(ch));
    auto [sealed, serr] = Encrypt(toolbox::View(kPassword), plain);
    co_await server.async_send_to(asio::buffer(sealed), from, asio::use_awaitable);
    size_t m = co_await app.async_receive(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + m), "answer");
    // Exactly one exchange remains, the one for the application's address.
    EXPECT_EQ(t.tunnel->UDPExchanges.Size(), 1u);
    t.tunnel->Shutdown();
  }());
}

struct EmptyToken : plugin::TokenGetter {
  // A default Result: empty bytes and no error.
  toolbox::Result<Bytes> Get() override { return {}; }
};

TEST(TunnelToken, EmptyTokenFailsConnectionsAndDatagrams) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto t = co_await StartTunnel("127.0.0.1:80", server.local_endpoint().port(),
                                  std::make_shared<EmptyToken>());
    // Stderr is captured so the test can count the log lines of both failures.
    testing::internal::CaptureStderr();
    auto app = co_await Connect(t.port);
    app.SetDeadline(toolbox::DeadlineIn(5));
    Bytes b(8);
    auto [n, rerr] = co_await app.Read(b);
    // Either a clean end or a reset counts as the connection being refused.
    EXPECT_TRUE(rerr == toolbox::ErrEOF() || rerr.Code() == asio::error::connection_reset);
    udp::socket u(ex, udp::endpoint(udp::v4(), 0));
    co_await u.async_send_to(asio::buffer(std::string("q")),
                             udp::endpoint(asio::ip::address_v4::loopback(), t.port),
                             asio::use_awaitable);
    // Gives the datagram's handling time to fail and log.
    co_await toolbox::Sleep(200ms);
    auto log = testing::internal::GetCapturedStderr();
    size_t count = 0;
    // Counts every occurrence; two are expected, one from the connection and one from the
    // datagram.
    for (size_t at = 0; (at = log.find("Miss Token", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 2u) << log;
    // Sealing failed before any dial, so no exchange was stored.
    EXPECT_EQ(t.tunnel->UDPExchanges.Size(), 0u);
    t.tunnel->Shutdown();
  }());
}

}  // namespace
}  // namespace fenro
