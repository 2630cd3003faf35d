// Relaying between two TCP connections: both byte paths, half-closes, failures and deadlines.
#include "fenro/splice.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using toolbox::Bytes;
using toolbox::TcpConn;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed + i / 7);
  return b;
}

// Reads until the end of the stream; the error is whatever ended it.
asio::awaitable<std::pair<Bytes, toolbox::Error>> ReadAll(TcpConn& c) {
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    auto [n, err] = co_await c.Read(buf);
    if (err) co_return std::pair{out, err};
    out.insert(out.end(), buf, buf + n);
  }
}

asio::awaitable<void> SendAndHalfClose(TcpConn& c, const Bytes& data) {
  EXPECT_FALSE(co_await c.Write(data));
  c.CloseWrite();
}

enum class Path { kSplice, kCopy };

// client <-> near | relay | far <-> server
struct Chain {
  TcpConn client, near, far, server;
};

asio::awaitable<Chain> MakeChain() {
  auto [client, near] = co_await toolbox::ConnectedPair();
  auto [far, server] = co_await toolbox::ConnectedPair();
  co_return Chain{std::move(client), std::move(near), std::move(far), std::move(server)};
}

asio::awaitable<void> RunRelay(Path path, TcpConn& a, TcpConn& b) {
  if (path == Path::kSplice) {
    co_await Splice(a, b);
  } else {
    co_await (CopyHalf(a, b) && CopyHalf(b, a));
  }
  a.Close();
  b.Close();
}

class SpliceTest : public ::testing::TestWithParam<Path> {};

// Each side sends a few megabytes and shuts its sending side; each must get every byte of the
// other, and the relay ends once both directions are done.
TEST_P(SpliceTest, BothWaysWithHalfClose) {
  toolbox::RunTask([path = GetParam()]() -> asio::awaitable<void> {
    auto ch = co_await MakeChain();
    Bytes up = Pattern(3 << 20, 1), down = Pattern((5 << 20) + 17, 2);
    std::pair<Bytes, toolbox::Error> got_up, got_down;
    auto side = [](TcpConn& c, const Bytes& send,
                   std::pair<Bytes, toolbox::Error>& got) -> asio::awaitable<void> {
      co_await (SendAndHalfClose(c, send) && [&]() -> asio::awaitable<void> {
        got = co_await ReadAll(c);
      }());
    };
    co_await (RunRelay(path, ch.near, ch.far) && side(ch.client, up, got_down) &&
              side(ch.server, down, got_up));
    EXPECT_EQ(got_up.first, up);
    EXPECT_EQ(got_down.first, down);
    EXPECT_EQ(got_up.second, toolbox::ErrEOF());
    EXPECT_EQ(got_down.second, toolbox::ErrEOF());
  }());
}

// A server that answers after the client has shut its sending side still reaches the client.
TEST_P(SpliceTest, AnswerAfterClientHalfClose) {
  toolbox::RunTask([path = GetParam()]() -> asio::awaitable<void> {
    auto ch = co_await MakeChain();
    auto server = [&]() -> asio::awaitable<void> {
      auto [req, err] = co_await ReadAll(ch.server);
      EXPECT_EQ(toolbox::ToString(req), "question");
      co_await toolbox::Sleep(50ms);
      co_await ch.server.Write(toolbox::View("answer"));
      ch.server.Close();
    };
    auto client = [&]() -> asio::awaitable<void> {
      co_await SendAndHalfClose(ch.client, toolbox::ToBytes("question"));
      auto [resp, err] = co_await ReadAll(ch.client);
      EXPECT_EQ(toolbox::ToString(resp), "answer");
    };
    co_await (RunRelay(path, ch.near, ch.far) && server() && client());
  }());
}

// A reset on one side ends both sides at once, even while the other side stays silent.
TEST_P(SpliceTest, FailureClosesBoth) {
  toolbox::RunTask([path = GetParam()]() -> asio::awaitable<void> {
    auto ch = co_await MakeChain();
    auto reset = [&]() -> asio::awaitable<void> {
      co_await toolbox::Sleep(50ms);
      ch.server.socket().set_option(asio::socket_base::linger(true, 0));
      ch.server.Close();
    };
    auto start = toolbox::Clock::now();
    std::pair<Bytes, toolbox::Error> got;
    co_await (RunRelay(path, ch.near, ch.far) && reset() &&
              [&]() -> asio::awaitable<void> { got = co_await ReadAll(ch.client); }());
    EXPECT_TRUE(got.second);
    EXPECT_LT(toolbox::Clock::now() - start, 5s);
  }());
}

// A deadline ends a connection that never stops carrying data.
TEST_P(SpliceTest, DeadlineCutsBusyConnection) {
  toolbox::RunTask([path = GetParam()]() -> asio::awaitable<void> {
    auto ch = co_await MakeChain();
    ch.near.SetDeadline(toolbox::DeadlineIn(0) + 300ms);
    ch.far.SetDeadline(toolbox::DeadlineIn(0) + 300ms);
    auto start = toolbox::Clock::now();
    auto pump = [&]() -> asio::awaitable<void> {
      Bytes chunk = Pattern(4096, 3);
      while (!co_await ch.client.Write(chunk)) co_await toolbox::Sleep(1ms);
    };
    auto drain = [&]() -> asio::awaitable<void> { co_await ReadAll(ch.server); };
    co_await (RunRelay(path, ch.near, ch.far) && pump() && drain());
    auto took = toolbox::Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }());
}

INSTANTIATE_TEST_SUITE_P(Paths, SpliceTest, ::testing::Values(Path::kSplice, Path::kCopy),
                         [](const auto& info) {
                           return info.param == Path::kSplice ? "Splice" : "Copy";
                         });

}  // namespace
}  // namespace fenro
