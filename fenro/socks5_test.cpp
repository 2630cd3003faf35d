// The raw SOCKS5 server mode: forwarding through microsocks (with and without credentials) and
// through the engine for UDP, the "RUA" rule, and the middleman hook.
#include "fenro/socks5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>

#include "socks5/test_support.h"
#include "toolbox/testing.h"

// Passed to posix_spawn so microsocks inherits the test's environment.
extern char** environ;

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;
using socks5::testing::B;
using socks5::testing::Cat;
using toolbox::Bytes;
using toolbox::TcpConn;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const auto kLoop = asio::ip::make_address("127.0.0.1");

// Big-endian port bytes: 1080 gives 4 (1080 >> 8) and 56 (1080 & 0xff).
Bytes PortBytes(uint16_t p) { return B(p >> 8, p & 0xff); }
std::string Local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// microsocks on a free loopback port, ended with the test.
class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extra = {}) {
    port = socks5::testing::FreePort();
    std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at 0, so Running reports false and the destructor kills nothing.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Tries a blocking connect up to 400 times 10 ms apart and stops at the first success; if none
    // succeeds, construction still finishes.
    for (int i = 0; i < 400; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      asio::error_code ec;
      s.connect(tcp::endpoint(kLoop, port), ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      // SIGTERM then waitpid, so the child is reaped before the next case starts its own instance.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  uint16_t port = 0;

 private:
  pid_t pid_ = 0;
};

asio::awaitable<void> Forward(std::shared_ptr<Socks5Server> s, std::string to, std::string user,
                              std::string pass) {
  co_await s->ListenAndForward(std::move(to), std::move(user), std::move(pass));
}
asio::awaitable<void> Serve(std::shared_ptr<Socks5Server> s) { co_await s->ListenAndServe(); }

// A mode on a free loopback port, forwarding to `to` (or serving directly when to is empty).
asio::awaitable<std::shared_ptr<Socks5Server>> Start(
    std::string to, std::string user = "", std::string pass = "",
    std::shared_ptr<plugin::Socks5Middleman> middleman = nullptr) {
  // Addr on a free loopback port, no credentials of its own, TCP timeout 60, TCP deadline 0, UDP
  // deadline 60, UDP session time 60.
  auto [s, err] = NewSocks5Server(Local(socks5::testing::FreePort()), "127.0.0.1", "", "", 60, 0,
                                  60, 60);
  EXPECT_FALSE(err) << err.Message();
  s->SetSocks5Middleman(std::move(middleman));
  // An empty target serves the engine directly through ListenAndServe; otherwise every request is
  // forwarded to `to`.
  if (to.empty()) {
    toolbox::Spawn(toolbox::LocalExecutor(), Serve(s));
  } else {
    toolbox::Spawn(toolbox::LocalExecutor(), Forward(s, to, user, pass));
  }
  auto ex = co_await asio::this_coro::executor;
  // Waits up to 400 times 5 ms until a TCP probe connects and the engine's UDP socket exists,
  // since both open asynchronously after the spawn.
  for (int i = 0; i < 400; ++i) {
    tcp::socket probe(ex);
    auto [ec] = co_await probe.async_connect(s->Server->TCPAddr, toolbox::kTuple);
    if (!ec && s->Server->UDPConn) break;
    co_await toolbox::Sleep(5ms);
  }
  co_return s;
}

asio::awaitable<TcpConn> Connect(const tcp::endpoint& ep) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, asio::use_awaitable);
  co_return TcpConn(std::move(sock));
}

// Echoes every byte back until a read or write fails, which happens when the peer closes.
asio::awaitable<void> EchoConn(tcp::socket s) {
  uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), toolbox::kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), toolbox::kTuple);
    if (wec) co_return;
  }
}

// The acceptor is shared with StartEcho, so it stays open after StartEcho returns; each accepted
// socket gets its own echo coroutine.
asio::awaitable<void> EchoLoop(std::shared_ptr<tcp::acceptor> a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(toolbox::kTuple);
    if (ec) co_return;
    toolbox::Spawn(co_await asio::this_coro::executor, EchoConn(std::move(s)));
  }
}

// Returns the system-chosen port of a TCP echo server on 127.0.0.1.
asio::awaitable<uint16_t> StartEcho() {
  auto a = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor, tcp::endpoint(kLoop, 0));
  toolbox::Spawn(co_await asio::this_coro::executor, EchoLoop(a));
  co_return a->local_endpoint().port();
}

// Captures whatever body writes to stderr, so tests can check logged errors.
std::string Logged(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

Bytes ConnectTo(uint16_t port) { return Cat(B(5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1), PortBytes(port)); }
// Method reply choosing no-auth, then a failure reply with REP 5 and a zero IPv4 address and port,
// as FailureReply writes.
const Bytes kRefused = B(5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0);

TEST(Socks5Forward, ConnectThroughMicrosocks) {
  struct Case {
    const char* name;
    std::vector<std::string> upstream_args;
    std::string user, pass;
    bool works;
  };
  const Case cases[] = {
      {"open upstream", {}, "", "", true},
      {"upstream with credentials", {"-u", "alice", "-P", "s3cret"}, "alice", "s3cret", true},
      {"wrong upstream credentials", {"-u", "alice", "-P", "s3cret"}, "alice", "nope", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Microsocks upstream(tc.upstream_args);
    // The test cannot run without microsocks at /usr/bin/microsocks.
    ASSERT_TRUE(upstream.Running());
    auto log = Logged([&] {
      toolbox::RunTask([&]() -> asio::awaitable<void> {
        auto echo = co_await StartEcho();
        auto s = co_await Start(Local(upstream.port), tc.user, tc.pass);
        auto c = co_await Connect(s->Server->TCPAddr);
        co_await c.Write(ConnectTo(echo));
        // 12 bytes are the 2-byte method reply plus a 10-byte reply with an IPv4 address.
        auto reply = co_await socks5::testing::ReadUpTo(c, 12, 5);
        if (tc.works) {
          EXPECT_EQ(reply.size(), 12u);
          if (reply.size() != 12u) co_return;
          // The bound address is this server's side of the upstream connection.
          EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10),
                    B(5, 0, 5, 0, 0, 1, 127, 0, 0, 1));
          Bytes body(100000, 'z');
          // 100000 bytes through the relay and back check that both directions are copied fully.
          co_await c.Write(body);
          EXPECT_EQ(co_await socks5::testing::ReadUpTo(c, body.size(), 5), body);
        } else {
          EXPECT_EQ(reply, kRefused);
        }
        s->Shutdown();
      }());
    });
    // The failed authentication against microsocks is expected in the log, not in the client's
    // reply.
    if (!tc.works) EXPECT_THAT(log, HasSubstr("Invalid Username or Password for Auth"));
  }
}

TEST(Socks5Forward, UpstreamRefusalIsReplyCode5) {
  // An upstream that answers every CONNECT with reply code 2.
  auto log = Logged([] {
    toolbox::RunTask([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto a = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(kLoop, 0));
      auto seen = std::make_shared<Bytes>();
      // A fake upstream that writes its method choice and a REP 2 reply before reading, then
      // records up to 13 bytes, the size of a 3-byte greeting plus a 10-byte IPv4 request.
      toolbox::Spawn(ex, [](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<Bytes> seen) -> asio::awaitable<void> {
        auto [ec, sock] = co_await a->async_accept(toolbox::kTuple);
        if (ec) co_return;
        TcpConn c(std::move(sock));
        co_await c.Write(Cat(B(5, 0), B(5, 2, 0, 1, 0, 0, 0, 0, 0, 0)));
        *seen = co_await socks5::testing::ReadUpTo(c, 13, 3);
      }(a, seen));
      auto s = co_await Start(Local(a->local_endpoint().port()));
      auto c = co_await Connect(s->Server->TCPAddr);
      co_await c.Write(ConnectTo(9));
      EXPECT_EQ(co_await socks5::testing::ReadUpTo(c, 64, 3), kRefused);
      EXPECT_EQ(*seen, Cat(B(5, 1, 0), B(5, 1, 0, 1, 127, 0, 0, 1, 0, 9)));
      s->Shutdown();
    }());
  });
  // The upstream's refusal is expected to be logged with this text while the client sees only
  // kRefused.
  EXPECT_THAT(log, HasSubstr("Host unreachable"));
}

TEST(Socks5Forward, UDPGoesThroughTheUpstreamRelay) {
  auto log = Logged([] {
    toolbox::RunTask([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // A UDP echo, an engine as the upstream, and the forwarding mode in front.
      auto echo_sock = std::make_shared<udp::socket>(ex, udp::endpoint(kLoop, 0));
      auto echo = echo_sock->local_endpoint();
      toolbox::Spawn(ex, [](std::shared_ptr<udp::socket> s) -> asio::awaitable<void> {
        uint8_t buf[2048];
        for (;;) {
          udp::endpoint from;
          auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, toolbox::kTuple);
          if (ec) co_return;
          co_await s->async_send_to(asio::buffer(buf, n), from, toolbox::kTuple);
        }
      }(echo_sock));
      auto upstream = co_await Start("");
      auto s = co_await Start(upstream->Server->TCPAddr.address().to_string() + ":" +
                              std::to_string(upstream->Server->TCPAddr.port()));
      // The forwarding server's UDP relay shares its TCP port number on 127.0.0.1.
      udp::endpoint relay(kLoop, s->Server->TCPAddr.port());
      udp::socket client(ex, udp::endpoint(kLoop, 0));
      auto me = client.local_endpoint();
      Bytes dgram = Cat(Cat(B(0, 0, 0, 1, 127, 0, 0, 1), PortBytes(echo.port())), toolbox::ToBytes("hello"));
      // Before any association: no upstream relay address is known.
      co_await client.async_send_to(asio::buffer(dgram), relay, asio::use_awaitable);
      // Gives the forwarding server time to handle the early datagram, which fails because no
      // "RUA" entry exists yet.
      co_await toolbox::Sleep(200ms);
      auto c = co_await Connect(s->Server->TCPAddr);
      // A no-auth greeting, then UDP ASSOCIATE announcing the client's own address.
      co_await c.Write(Cat(B(5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1), PortBytes(me.port())));
      // The client is told this server's address, not the upstream's relay.
      EXPECT_EQ(co_await socks5::testing::ReadUpTo(c, 12, 3),
                Cat(B(5, 0, 5, 0, 0, 1, 127, 0, 0, 1), PortBytes(relay.port())));
      EXPECT_EQ(*s->Cache.Get("RUA"), Local(upstream->Server->TCPAddr.port()));
      co_await client.async_send_to(asio::buffer(dgram), relay, asio::use_awaitable);
      Bytes buf(2048);
      asio::steady_timer timer(ex, 3s);
      udp::endpoint from;
      auto r = co_await (client.async_receive_from(asio::buffer(buf), from, toolbox::kTuple) ||
                         timer.async_wait(toolbox::kTuple));
      EXPECT_EQ(r.index(), 0u);
      if (r.index() != 0u) co_return;
      buf.resize(std::get<1>(std::get<0>(r)));
      // The echoed datagram comes back with the client's own address in its header, not the echo
      // server's.
      EXPECT_EQ(buf, Cat(Cat(B(0, 0, 0, 1, 127, 0, 0, 1), PortBytes(me.port())),
                         toolbox::ToBytes("hello")));
      s->Shutdown();
      upstream->Shutdown();
    }());
  });
  EXPECT_THAT(log, HasSubstr("Can not find remote udp address."));
}

// Counts calls to both hooks and always returns the configured answer.
struct CountingMiddleman : plugin::Socks5Middleman {
  std::atomic<int> calls{0};
  plugin::Handled answer;
  asio::awaitable<plugin::Handled> TCPHandle(socks5::Server&, toolbox::TcpConn&,
                                             const socks5::Request&) override {
    ++calls;
    co_return answer;
  }
  asio::awaitable<plugin::Handled> UDPHandle(socks5::Server&, const udp::endpoint&,
                                             const socks5::Datagram&) override {
    ++calls;
    co_return answer;
  }
};

TEST(Socks5Forward, Middleman) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    auto echo = co_await StartEcho();
    // Refusing without taking over: reply code 5, and no upstream is needed.
    auto refuse = std::make_shared<CountingMiddleman>();
    // An error without taking over makes TCPHandle send the failure reply before any upstream
    // client is created.
    refuse->answer.err = toolbox::Error::New("not today");
    // Port 9 is never dialled, since the middleman's refusal comes first.
    auto s = co_await Start(Local(9), "", "", refuse);
    auto c = co_await Connect(s->Server->TCPAddr);
    co_await c.Write(ConnectTo(echo));
    EXPECT_EQ(co_await socks5::testing::ReadUpTo(c, 64, 3), kRefused);
    EXPECT_EQ(refuse->calls, 1);
    s->Shutdown();
    // Served directly, the hook is never asked.
    auto direct = co_await Start("", "", "", refuse);
    auto d = co_await Connect(direct->Server->TCPAddr);
    co_await d.Write(ConnectTo(echo));
    auto reply = co_await socks5::testing::ReadUpTo(d, 12, 3);
    // The first four bytes are the no-auth method choice and a success reply; the bound address is
    // not compared.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), B(5, 0, 5, 0));
    EXPECT_EQ(refuse->calls, 1);
    direct->Shutdown();
  }());
}

}  // namespace
}  // namespace fenro
