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

// Waits, small reads (which may take more than they return) and non-blocking reads mixed on one
// stream: every byte comes out once, in order, then the end of the stream.
TEST(ConnRead, MixedReadKindsKeepEveryByteInOrder) {
  for (size_t size : {1, 3, 511, 512, 513, 5000, 300000}) {
    RunTask([size]() -> asio::awaitable<void> {
      auto [a, b] = co_await toolbox::ConnectedPair();
      Bytes sent(size);
      for (size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 13 + 1);
      auto writer = [&]() -> asio::awaitable<void> {
        // In pieces, so the reader meets partly arrived data.
        for (size_t off = 0; off < size; off += 700) {
          co_await b.Write(ByteView(sent.data() + off, std::min<size_t>(700, size - off)));
        }
        b.Close();
      };
      auto reader = [&]() -> asio::awaitable<Bytes> {
        Bytes got;
        uint8_t small[3];
        std::vector<uint8_t> big(100000);
        for (int round = 0;; ++round) {
          if (round % 2 == 0) {
            auto [n, err] = co_await a.Read(small);
            if (err == ErrEOF()) break;
            EXPECT_FALSE(err) << err.Message();
            if (err) break;
            got.insert(got.end(), small, small + n);
          }
          auto [m, terr] = a.TryRead(big);
          if (terr == ErrEOF()) break;
          EXPECT_FALSE(terr) << terr.Message();
          if (terr) break;
          got.insert(got.end(), big.begin(), big.begin() + static_cast<ptrdiff_t>(m));
          if (m == 0 && co_await a.WaitReadable()) break;
        }
        co_return got;
      };
      Bytes got = co_await (writer() && reader());
      EXPECT_EQ(got.size(), sent.size()) << size << " bytes";
      EXPECT_TRUE(got == sent) << size << " bytes";
      EXPECT_EQ(a.Buffered(), 0u);
    }());
  }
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
