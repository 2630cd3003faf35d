// Relaying without holding buffers while idle: TryRead/WaitReadable and Copy on loopback pairs.
#include "toolbox/relay.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/block.h"
#include "toolbox/stats.h"
#include "toolbox/testing.h"

namespace toolbox {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

int64_t BlocksLent() { return GetGauge("io.blocks").Value(); }

TEST(ConnTryRead, TakesOnlyWhatArrivedAndWaitReadableHonoursDeadlineAndClose) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    uint8_t buf[16];
    auto [n0, err0] = a.TryRead(buf);
    EXPECT_EQ(n0, 0u);
    EXPECT_FALSE(err0);

    a.SetReadDeadline(DeadlineIn(0) + 100ms);
    EXPECT_EQ(co_await a.WaitReadable(), ErrTimeout());
    a.SetReadDeadline({});

    co_await b.Write(ByteView(reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_FALSE(co_await a.WaitReadable());
    auto [n1, err1] = a.TryRead(buf);
    EXPECT_EQ(n1, 3u);
    EXPECT_FALSE(err1);

    b.Close();
    EXPECT_FALSE(co_await a.WaitReadable());  // the end of the stream is readable too
    auto [n2, err2] = a.TryRead(buf);
    EXPECT_EQ(err2, ErrEOF());

    auto ex = co_await asio::this_coro::executor;
    auto [c, d] = co_await toolbox::ConnectedPair();
    auto closer = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      c.Close();
    };
    auto waiter = [&]() -> asio::awaitable<Error> { co_return co_await c.WaitReadable(); };
    auto werr = co_await (waiter() && closer());
    EXPECT_EQ(werr, ErrClosed());
  }());
}

// Sends size patterned bytes in at one end and checks they come out whole at the other.
asio::awaitable<void> Burst(TcpConn& in, TcpConn& out, size_t size) {
  Bytes sent(size);
  for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 31 + size);
  auto writer = [&]() -> asio::awaitable<Error> { co_return co_await in.Write(sent); };
  Bytes got(size);
  auto reader = [&]() -> asio::awaitable<Error> { co_return co_await out.ReadFull(got); };
  auto [werr, rerr] = co_await (writer() && reader());
  EXPECT_FALSE(werr);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(got, sent) << size << " bytes";
}

TEST(Copy, BurstsArriveWholeAndAnIdleRelayHoldsNoBlock) {
  RunTask([]() -> asio::awaitable<void> {
    auto [in, a] = co_await toolbox::ConnectedPair();
    auto [b, out] = co_await toolbox::ConnectedPair();
    int64_t before = BlocksLent();
    auto relay = [&]() -> asio::awaitable<void> { co_await Relay(a, b); };
    auto body = [&]() -> asio::awaitable<void> {
      // Bursts smaller and larger than a block, both ways, with idle time between them.
      for (int i = 0; i < 3; ++i) {
        size_t size = i == 0 ? 1 : i == 1 ? 5000 : Block::kSize * 3 + 7;
        co_await Burst(in, out, size);
        co_await Burst(out, in, size);
        co_await Sleep(20ms);
        EXPECT_EQ(BlocksLent(), before) << "idle after bursts of " << size << " bytes";
      }
      in.Close();  // ends the relay
    };
    co_await (relay() && body());
    EXPECT_EQ(BlocksLent(), before);
  }());
}

}  // namespace
}  // namespace toolbox
