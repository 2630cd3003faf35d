// The stream server on loopback: request handling without dialling, UDP exchanges bound to their
// first destination with replies that carry the client's own address, and shutdown.
#include "fenro/stream_server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fenro/util.h"
#include "toolbox/runtime.h"
#include "toolbox/testing.h"

namespace fenro {
namespace {

// ASSERT_* returns, which a coroutine may not do; this ends the coroutine instead.
#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)


using namespace std::chrono_literals;
using toolbox::RunTask;
using toolbox::TcpConn;
using toolbox::UdpConn;

// Remembers every address the modes dial, then dials for real.
struct RecordingDial : toolbox::Dialer {
  // Guards dialled, because Note and Dialled can run from different tasks.
  std::mutex mu;
  std::vector<std::string> dialled;

  // The address is recorded before the real dial, so it is counted even when that dial fails.
  asio::awaitable<Result<TcpConn>> DialTCP(std::string address) override {
    Note(address);
    co_return co_await toolbox::DefaultDial()->DialTCP(address);
  }
  asio::awaitable<Result<UdpConn>> DialUDP(std::string address) override {
    Note(address);
    co_return co_await toolbox::DefaultDial()->DialUDP(address);
  }
  void Note(const std::string& a) {
    std::lock_guard lock(mu);
    dialled.push_back(a);
  }
  // Returns a copy taken under the lock, so the test can inspect it while further dials append.
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu);
    return dialled;
  }
};

// Each test swaps the global Dial for the recorder and restores it in TearDown, so every dial the
// server makes during a test is recorded.
class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so TearDown can put the previous dialer back.
    saved_ = Dial;
    Dial = recorder_;
    // Port 0 leaves the choice to the system; the real ports are read back from the server's
    // listeners.
    auto [s, err] = NewStreamServer("127.0.0.1:0", "pw", 0, 0, 0);
    ASSERT_FALSE(err);
    server_ = s;
  }
  void TearDown() override {
    // Runs even when a test body failed, so the listeners are closed before the dialer is
    // restored.
    server_->Shutdown();
    Dial = saved_;
  }

  // Starts serving and waits until both listeners are open.
  asio::awaitable<void> Start() {
    // server_ is passed as a parameter, not captured: a coroutine's parameters are copied into its
    // frame, while a capturing lambda temporary would be destroyed while the coroutine still runs.
    toolbox::Spawn(toolbox::LocalExecutor(), [](std::shared_ptr<StreamServer> s) -> asio::awaitable<void> {
      co_await s->ListenAndServe();
    }(server_));
    // Polls every 5 ms, at most 200 times (about one second), until both listeners are set.
    for (int i = 0; i < 200 && !(server_->TCPListen && server_->UDPConn); ++i) {
      co_await toolbox::Sleep(5ms);
    }
    EXPECT_TRUE(server_->TCPListen && server_->UDPConn);
  }

  // Binds to loopback port 0, so each socket gets its own port and can act as a client or as a
  // destination.
  asio::awaitable<UdpConn> BoundUDP() {
    asio::ip::udp::socket s(co_await asio::this_coro::executor,
                            {asio::ip::address_v4::loopback(), 0});
    co_return UdpConn(std::move(s));
  }

  std::shared_ptr<RecordingDial> recorder_ = std::make_shared<RecordingDial>();
  std::shared_ptr<toolbox::Dialer> saved_;
  std::shared_ptr<StreamServer> server_;
};

TEST_F(StreamServerTest, EmptyHostNameClosesWithoutDialling) {
  RunTask([this]() -> asio::awaitable<void> {
    co_await Start();
    // Named: GCC 12 may destroy temporaries of a co_await expression twice.
    auto address = "127.0.0.1:" + std::to_string(server_->TCPListen->LocalEndpoint().port());
    // Dials through the global Dial, which is the recorder, so this connection is the one dial the
    // test expects.
    auto [c, err] = co_await Dial->DialTCP(address);
    EXPECT_FALSE(err);
    auto key = StreamKey("pw");
    auto [cc, werr] = co_await WrapClientCipherConn(std::move(c), key);
    EXPECT_FALSE(werr);
    // ATYP 3 with a host-name length of 0, port bytes 0,80 (port 80), then "GET" as data.
    Bytes request = {3, 0, 0, 80, 'G', 'E', 'T'};
    EXPECT_FALSE(co_await cc.Write(request));
    uint8_t b;
    // Closed (a reset, when the unread bytes are still queued), with nothing dialled.
    auto [n, rerr] = co_await cc.Read({&b, 1});
    EXPECT_TRUE(rerr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(recorder_->Dialled().size(), 1u);  // only the test's own dial
  }());
}

TEST_F(StreamServerTest, ExchangeKeepsItsFirstDestinationAndRepliesNameTheClient) {
  RunTask([this]() -> asio::awaitable<void> {
    co_await Start();
    auto client = co_await BoundUDP();
    auto first = co_await BoundUDP();
    auto second = co_await BoundUDP();
    asio::ip::udp::endpoint server_ep(asio::ip::address_v4::loopback(),
                                      server_->UDPConn->LocalEndpoint().value.port());
    auto block = [](UdpConn& to) {
      auto port = to.LocalEndpoint().value.port();
      return Bytes{1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    };
    // Every datagram leaves from the client socket, so all of them share one client port and so
    // one exchange on the server.
    auto send = [&](const Bytes& head, std::string_view data) -> asio::awaitable<void> {
      Bytes body = head;
      body.insert(body.end(), data.begin(), data.end());
      auto [wire, err] = EncryptDatagram(body, StreamKey("pw"));
      EXPECT_FALSE(co_await client.WriteTo(wire, server_ep));
    };
    Bytes buf(2048);
    asio::ip::udp::endpoint from;

    co_await send(block(first), "one");
    first.SetReadDeadline(toolbox::DeadlineIn(5));
    // The destination receives only the data; from records the server's relay socket for this
    // exchange.
    auto [n1, e1] = co_await first.ReadFrom(buf, from);
    CO_ASSERT(!(e1));
    EXPECT_EQ(toolbox::ToString(ByteView(buf.data(), n1)), "one");
    // Answers to the relay socket, which must carry the reply back to the client.
    EXPECT_FALSE(co_await first.WriteTo(toolbox::View("reply"), from));

    client.SetReadDeadline(toolbox::DeadlineIn(5));
    asio::ip::udp::endpoint sender;
    auto [n2, e2] = co_await client.ReadFrom(buf, sender);
    CO_ASSERT(!(e2));
    auto [d, derr] = DecryptDatagram(std::span<uint8_t>(buf.data(), n2), StreamKey("pw"));
    CO_ASSERT(!(derr));
    EXPECT_EQ(toolbox::ToString(d.data), "reply");
    // The reply's address block names the client's own address and port, not the destination that
    // sent it.
    EXPECT_EQ(Bytes(d.addr.begin(), d.addr.end()), (Bytes{127, 0, 0, 1}));
    auto own = client.LocalEndpoint().value.port();
    EXPECT_EQ(Bytes(d.port.begin(), d.port.end()),
              (Bytes{static_cast<uint8_t>(own >> 8), static_cast<uint8_t>(own)}));

    // The same client port naming another destination still reaches the first one.
    co_await send(block(second), "two");
    auto [n3, e3] = co_await first.ReadFrom(buf, from);
    CO_ASSERT(!(e3));
    EXPECT_EQ(toolbox::ToString(ByteView(buf.data(), n3)), "two");
    // A 300 ms deadline: nothing may reach the second destination within it.
    second.SetReadDeadline(toolbox::DeadlineIn(0) + 300ms);
    auto [n4, e4] = co_await second.ReadFrom(buf, from);
    EXPECT_EQ(e4, toolbox::ErrTimeout());
  }());
}

// Shutdown of a server whose listeners never opened must report no error.
TEST(StreamServerShutdown, NeverStartedIsNoError) {
  auto [s, err] = NewStreamServer("127.0.0.1:0", "pw", 0, 0, 0);
  ASSERT_FALSE(err);
  EXPECT_FALSE(s->Shutdown());
}

}  // namespace
}  // namespace fenro
