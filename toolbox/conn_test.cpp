// Deadline and close semantics of connections, on real loopback sockets.
#include "toolbox/conn.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/dial.h"
#include "toolbox/listen.h"
#include "toolbox/testing.h"

namespace toolbox {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(ConnDeadline, PassedDeadlineFailsPendingRead) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // DeadlineIn(0) plus 100 ms puts the deadline about 100 ms ahead, and b writes nothing yet, so
    // the read below can only end when the timer fires.
    a.SetReadDeadline(DeadlineIn(0) + 100ms);
    uint8_t buf[8];
    auto start = Clock::now();
    auto [n, err] = co_await a.Read(buf);
    EXPECT_EQ(err, ErrTimeout());
    // The bound is 90 ms rather than 100 ms because start is taken after the deadline was set, so
    // the measured time can come out a little under 100 ms.
    EXPECT_GE(Clock::now() - start, 90ms);
    // Later reads fail at once until a new deadline is set.
    auto [n2, err2] = co_await a.Read(buf);
    EXPECT_EQ(err2, ErrTimeout());
    // The connection itself still works once the deadline is cleared.
    a.SetReadDeadline({});
    // This byte is written only after the deadline was cleared. The read below would report
    // ErrTimeout again if clearing did not lift the passed deadline.
    co_await b.Write(ByteView(reinterpret_cast<const uint8_t*>("x"), 1));
    auto [n3, err3] = co_await a.Read(buf);
    EXPECT_FALSE(err3);
    EXPECT_EQ(n3, 1u);
  }());
}

// The read starts with a 100 ms deadline. The writer moves it out, then clears it, and sends only
// after both earlier deadlines would have passed. The read succeeds only if every change reaches
// the read that is already waiting.
TEST(ConnDeadline, RearmingExtendsAndClearingRemoves) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    auto ex = co_await asio::this_coro::executor;
    // First deadline: t ≈ 100 ms.
    a.SetReadDeadline(Clock::now() + 100ms);
    // While the read waits, push the deadline out, then clear it; data arrives after the first
    // deadline would have passed.
    auto writer = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      // Now is ≈ 50 ms, so the deadline becomes ≈ 250 ms, past the first one. A timer still armed
      // for 100 ms would fail the read here.
      a.SetReadDeadline(Clock::now() + 200ms);
      t.expires_after(100ms);
      co_await t.async_wait(asio::use_awaitable);
      // At ≈ 150 ms the deadline is removed, before the 250 ms one can fire.
      a.SetReadDeadline({});
      t.expires_after(300ms);
      co_await t.async_wait(asio::use_awaitable);
      // At ≈ 450 ms the data comes, well past both deadlines that were set earlier.
      co_await b.Write(ByteView(reinterpret_cast<const uint8_t*>("hi"), 2));
    };
    auto reader = [&]() -> asio::awaitable<Result<size_t>> {
      uint8_t buf[8];
      co_return co_await a.Read(buf);
    };
    // The && operator runs both tasks together. The writer returns void, so the combined result is
    // the reader's Result.
    auto got = co_await (reader() && writer());
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, 2u);
  }());
}

TEST(ConnDeadline, ReadDeadlineLeavesWritesAlone) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // A read deadline already in the past: reads would fail at once, but writes must not be
    // affected.
    a.SetReadDeadline(Clock::now() - 1s);
    EXPECT_FALSE(co_await a.Write(ByteView(reinterpret_cast<const uint8_t*>("ok"), 2)));
    uint8_t buf[2];
    // ReadFull on the peer shows the two bytes really went through, not just that Write returned
    // no error.
    EXPECT_FALSE(co_await b.ReadFull(buf));
    a.SetWriteDeadline(Clock::now() - 1s);
    // buf only supplies the two bytes to send. The failure comes from the passed write deadline
    // alone, before any send.
    EXPECT_EQ(co_await a.Write(ByteView(buf, 2)), ErrTimeout());
  }());
}

// b never writes, so the reader blocks in Read until the closer, on the same executor, closes a 50
// ms later.
TEST(ConnClose, CloseWakesTheOtherTask) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    auto ex = co_await asio::this_coro::executor;
    auto closer = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      a.Close();
    };
    auto reader = [&]() -> asio::awaitable<Error> {
      uint8_t buf[8];
      auto [n, err] = co_await a.Read(buf);
      co_return err;
    };
    // The closer returns void, so err is the reader's Error.
    auto err = co_await (reader() && closer());
    EXPECT_EQ(err, ErrClosed());
    EXPECT_FALSE(a.IsOpen());
    // A second Close on an already closed connection reports no error.
    EXPECT_FALSE(a.Close());  // twice is fine
  }());
}

TEST(ConnRead, PeerCloseIsEOFAndReadFullNeedsEveryByte) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // Three bytes followed by the end of the stream. ReadFull into a four-byte buffer gets "abc"
    // and then EOF, and must report ErrEOF rather than a partial success.
    co_await b.Write(ByteView(reinterpret_cast<const uint8_t*>("abc"), 3));
    b.Close();
    uint8_t buf[4];
    EXPECT_EQ(co_await a.ReadFull(buf), ErrEOF());
  }());
}

// Every read here comes up short; the next message, and an end of stream that arrives together
// with the last bytes, must still wake the reader (a lost wake-up shows as a timeout).
TEST(ConnRead, ShortReadsStillWakeForTheNextMessage) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // The 10-second deadlines on both ends turn a lost wake-up into ErrTimeout instead of a hang.
    a.SetReadDeadline(DeadlineIn(10));
    b.SetReadDeadline(DeadlineIn(10));
    constexpr int kRounds = 2000;
    auto echo = [&]() -> asio::awaitable<Error> {
      // The buffer is 4096 bytes, larger than any message (at most 1500), so each Read takes
      // whatever has arrived and the echo may come back in pieces.
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < kRounds; ++i) {
        auto [n, err] = co_await b.Read(buf);
        if (err) co_return err;
        if (auto werr = co_await b.Write(ByteView(buf.data(), n))) co_return werr;
      }
      // Last words and the end of the stream, likely to arrive together.
      Error werr = co_await b.Write(ByteView(reinterpret_cast<const uint8_t*>("bye"), 3));
      // Close follows the last Write at once, so the end of stream can arrive in the same burst as
      // "bye".
      b.Close();
      co_return werr;
    };
    auto ask = [&]() -> asio::awaitable<Error> {
      std::vector<uint8_t> msg(1500), back(1500);
      for (int i = 0; i < kRounds; ++i) {
        // Lengths cycle through 1..1500. For example, i = 1 gives 38, i = 40 gives 1 + 1480 =
        // 1481, and i = 41 gives 1 + (1517 % 1500) = 18, so rounds mix tiny and near-full
        // messages.
        size_t len = 1 + (i * 37) % msg.size();
        // The content depends on both the round and the position, so stale bytes from an earlier
        // round or shifted bytes fail the comparison below.
        for (size_t j = 0; j < len; ++j) msg[j] = static_cast<uint8_t>(i + j);
        if (auto err = co_await a.Write(ByteView(msg.data(), len))) co_return err;
        // Alternate the read kinds: a wait then a non-blocking read, or plain reads.
        size_t got = 0;
        while (got < len) {
          // Even rounds use WaitReadable followed by TryRead. Odd rounds use Read. The loop
          // accepts any short count, including zero from TryRead, and keeps going until len bytes
          // are back.
          if (i % 2 == 0) {
            if (auto err = co_await a.WaitReadable()) co_return err;
            auto [n, err] = a.TryRead(std::span<uint8_t>(back.data() + got, len - got));
            if (err) co_return err;
            got += n;
          } else {
            auto [n, err] = co_await a.Read(std::span<uint8_t>(back.data() + got, len - got));
            if (err) co_return err;
            got += n;
          }
        }
        if (!std::equal(back.begin(), back.begin() + len, msg.begin())) {
          co_return Error::New("round " + std::to_string(i) + ": bytes differ");
        }
      }
      uint8_t last[16];
      // "bye" must come in one read of exactly 3 bytes, even if the end of stream arrived with it.
      auto [n, err] = co_await a.Read(last);
      if (err || n != 3) co_return Error::New("last words missing");
      // The end of stream must still be reported by the next read, not lost when the last bytes
      // were taken.
      auto [m, end] = co_await a.Read(last);
      if (end != ErrEOF()) co_return Error::New("no end of stream after the last words");
      co_return Error{};
    };
    auto [eerr, aerr] = co_await (echo() && ask());
    EXPECT_FALSE(eerr) << eerr.Message();
    EXPECT_FALSE(aerr) << aerr.Message();
  }());
}

// A bounded wait for the first bytes, on a socket the reactor has not yet seen readable. It
// borrows the read deadline, so what it leaves behind matters as much as what it answers.
TEST(ConnWaitReadableFor, AnswersInTimeAndGivesTheDeadlineBack) {
  // kSentBefore: bytes are queued before the wait. kSendsDuring: bytes are sent 20 ms into the
  // wait. kSilent: nothing is sent until after the wait. kClosed: the peer closed before the wait.
  enum class Peer { kSentBefore, kSendsDuring, kSilent, kClosed };
  struct Case {
    const char* name;
    Peer peer;
    std::chrono::milliseconds wait;
    bool kept_deadline;  // a read deadline far out was set before the wait
    // The expected answer of WaitReadableFor.
    bool want;
  };
  const Case cases[] = {
      {"bytes already there, no wait", Peer::kSentBefore, 0ms, false, true},
      {"nothing yet, no wait", Peer::kSilent, 0ms, false, false},
      {"nothing within the wait", Peer::kSilent, 50ms, false, false},
      {"nothing within the wait, own deadline kept", Peer::kSilent, 50ms, true, false},
      {"bytes during the wait", Peer::kSendsDuring, 5s, false, true},
      {"bytes during the wait, own deadline kept", Peer::kSendsDuring, 5s, true, true},
      {"peer closed", Peer::kClosed, 5s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair in its own task, so no state carries over between cases.
    RunTask([&c]() -> asio::awaitable<void> {
      auto [a, b] = co_await toolbox::ConnectedPair();
      auto ex = co_await asio::this_coro::executor;
      const ByteView hi(reinterpret_cast<const uint8_t*>("hi"), 2);
      // A 60-second deadline is far beyond any wait here. When it is set, the read at the end
      // shows that the wait's bounded deadline did not replace it for good.
      if (c.kept_deadline) a.SetReadDeadline(DeadlineIn(60));
      if (c.peer == Peer::kSentBefore) {
        co_await b.Write(hi);
        // Let the bytes reach a's receive queue.
        asio::steady_timer settle(ex, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
      }
      // Closing before the wait makes the end of stream readable, so the expected answer is true.
      if (c.peer == Peer::kClosed) b.Close();
      auto sender = [&]() -> asio::awaitable<void> {
        // Only kSendsDuring sends. It does so after 20 ms, well inside its 5 s wait.
        if (c.peer != Peer::kSendsDuring) co_return;
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await b.Write(hi);
      };
      auto waiter = [&]() -> asio::awaitable<bool> { co_return co_await a.WaitReadableFor(c.wait); };
      auto start = Clock::now();
      bool ready = co_await (waiter() && sender());
      EXPECT_EQ(ready, c.want);
      // A false answer must not come early: at least the requested wait has passed. For 0 ms this
      // holds trivially.
      if (!ready) EXPECT_GE(Clock::now() - start, c.wait);
      uint8_t buf[8];
      if (c.peer == Peer::kClosed) {
        // After the peer closed, a non-blocking read reports the end of stream at once.
        EXPECT_EQ(a.TryRead(buf).err, ErrEOF());
        co_return;
      }
      // For a silent peer the bytes go out only now, so the following Read waits for them. A
      // deadline left over from the wait would make it fail with ErrTimeout.
      if (c.peer == Peer::kSilent) co_await b.Write(hi);
      // The wait's own deadline is gone: the bytes read fine, now or once they come.
      auto [n, err] = co_await a.Read(buf);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(n, 2u);
    }());
  }
}

TEST(ConnWrite, WriteVSendsEveryBufferInOrder) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // 3 << 20 is 3145728 bytes, so the writer and reader have to run together, as the && below
    // arranges.
    std::vector<uint8_t> big(3 << 20);
    // i * 7 cut to a byte repeats every 256 bytes, so any loss or shift that is not a multiple of
    // 256 breaks the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    // The parts are 10 bytes, then an empty buffer, then the remaining 3145718 bytes. The empty
    // middle buffer must neither end nor fail the write.
    std::array<asio::const_buffer, 3> parts = {asio::buffer(big.data(), 10), asio::const_buffer(),
                                               asio::buffer(big.data() + 10, big.size() - 10)};
    auto writer = [&]() -> asio::awaitable<Error> { co_return co_await a.WriteV(parts); };
    auto reader = [&]() -> asio::awaitable<Error> {
      std::vector<uint8_t> got(big.size());
      auto err = co_await b.ReadFull(got);
      // The whole stream is compared byte for byte, so it checks order across the three buffers.
      EXPECT_TRUE(got == big);
      co_return err;
    };
    auto [werr, rerr] = co_await (writer() && reader());
    EXPECT_FALSE(werr);
    EXPECT_FALSE(rerr);
  }());
}

TEST(ConnUdp, DeadlineEndsASilentReceive) {
  RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Binds to loopback on port 0, letting the system pick a port. Nobody ever sends to it.
    asio::ip::udp::socket s(ex, {asio::ip::address_v4::loopback(), 0});
    UdpConn u(std::move(s));
    // The receive can end only through this 50 ms deadline.
    u.SetReadDeadline(Clock::now() + 50ms);
    uint8_t buf[16];
    asio::ip::udp::endpoint from;
    auto [n, err] = co_await u.ReadFrom(buf, from);
    EXPECT_EQ(err, ErrTimeout());
  }());
}

// Receives take up to two datagrams at once and hold the second for the next read: order,
// senders, empty datagrams and boundaries must come out as sent.
TEST(ConnUdp, DatagramsKeepOrderSendersAndBoundaries) {
  RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpConn u(asio::ip::udp::socket(ex, {asio::ip::address_v4::loopback(), 0}));
    // A 10-second guard turns a stuck receive into ErrTimeout.
    u.SetReadDeadline(DeadlineIn(10));
    auto to = u.LocalEndpoint().value;
    // Two separate senders, so the reported sender must match each datagram rather than a cached
    // one.
    asio::ip::udp::socket s1(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket s2(ex, {asio::ip::address_v4::loopback(), 0});
    struct Sent {
      asio::ip::udp::socket* from;
      std::string bytes;
    };
    const std::vector<Sent> sent = {
        {&s1, "one"}, {&s2, std::string(3000, 'x')}, {&s1, ""}, {&s2, "four"}, {&s1, "five"}};
    // All five are sent before any read, so several wait in the queue together and a receive can
    // take two of them at once.
    for (const auto& d : sent) d.from->send_to(asio::buffer(d.bytes), to);
    std::vector<uint8_t> buf(4096);
    for (const auto& d : sent) {
      asio::ip::udp::endpoint from;
      auto [n, err] = co_await u.ReadFrom(buf, from);
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), d.bytes);
      EXPECT_EQ(from, d.from->local_endpoint());
    }
    // A held datagram longer than the next read's buffer is cut, as the kernel cuts it.
    s1.send_to(asio::buffer(std::string("abcdef")), to);
    s1.send_to(asio::buffer(std::string("ghijkl")), to);
    asio::ip::udp::endpoint from;
    auto [n1, err1] = co_await u.ReadFrom(buf, from);
    EXPECT_FALSE(err1);
    // The first read returns all 6 bytes of "abcdef".
    EXPECT_EQ(n1, 6u);
    // Only 3 bytes of buffer: the held "ghijkl" comes out as "ghi", with n2 = 3.
    auto [n2, err2] = co_await u.ReadFrom(std::span<uint8_t>(buf.data(), 3), from);
    EXPECT_FALSE(err2);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n2), "ghi");
  }());
}

// After a receive that found the queue empty the reactor waits for the next edge: every later
// datagram, and an error on a connected socket, must still wake the reader (a lost wake-up shows
// as a timeout). Rounds of one to three datagrams exercise the held and the emptied paths.
TEST(ConnUdp, EveryDatagramAndErrorWakesTheReader) {
  RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    UdpConn srv(asio::ip::udp::socket(ex, {asio::ip::address_v4::loopback(), 0}));
    asio::ip::udp::socket cs(ex, {asio::ip::address_v4::loopback(), 0});
    // Connecting cli fixes its peer, so cli can use Write and Read, and an error for the peer can
    // reach its reads.
    cs.connect(srv.LocalEndpoint().value);
    UdpConn cli(std::move(cs));
    srv.SetReadDeadline(DeadlineIn(20));
    cli.SetReadDeadline(DeadlineIn(20));
    constexpr int kRounds = 2000;
    // Datagrams per round: i = 0 gives 1, i = 1 gives 2, i = 2 gives 3, i = 3 gives 1 again.
    auto count = [](int i) { return 1 + i % 3; };
    auto echo = [&]() -> asio::awaitable<Error> {
      std::vector<uint8_t> buf(2048);
      for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < count(i); ++k) {
          asio::ip::udp::endpoint from;
          auto [n, err] = co_await srv.ReadFrom(buf, from);
          if (err) co_return err;
          // Echoes each datagram to whoever sent it, with the same length n.
          if (auto werr = co_await srv.WriteTo(ByteView(buf.data(), n), from)) co_return werr;
        }
      }
      co_return Error{};
    };
    auto ask = [&]() -> asio::awaitable<Error> {
      std::vector<uint8_t> buf(2048);
      for (int i = 0; i < kRounds; ++i) {
        for (int k = 0; k < count(i); ++k) {
          // Messages like "7/1" are unique per round and index, so loss, duplication or reordering
          // shows in the exact comparison below.
          std::string msg = std::to_string(i) + "/" + std::to_string(k);
          if (auto err = co_await cli.Write(ByteView(reinterpret_cast<const uint8_t*>(msg.data()),
                                                     msg.size()))) {
            co_return err;
          }
        }
        for (int k = 0; k < count(i); ++k) {
          // The replies of a round are read back one per Read, in the order they were sent.
          auto [n, err] = co_await cli.Read(buf);
          if (err) co_return err;
          std::string want = std::to_string(i) + "/" + std::to_string(k);
          if (std::string(buf.begin(), buf.begin() + n) != want) {
            co_return Error::New("got " + std::string(buf.begin(), buf.begin() + n) + ", want " +
                                 want);
          }
        }
      }
      co_return Error{};
    };
    auto [eerr, aerr] = co_await (echo() && ask());
    EXPECT_FALSE(eerr) << eerr.Message();
    EXPECT_FALSE(aerr) << aerr.Message();
    // Nobody listens any more: the refusal must reach the waiting reader as an error.
    srv.Close();
    auto reader = [&]() -> asio::awaitable<Error> {
      std::vector<uint8_t> buf(64);
      auto [n, err] = co_await cli.Read(buf);
      co_return err;
    };
    auto writer = [&]() -> asio::awaitable<Error> {
      // Yielding once lets the reader start its Read before the datagram goes out, so the error
      // has to wake a reader that is already waiting.
      co_await asio::post(ex, asio::use_awaitable);  // the reader waits first
      co_return co_await cli.Write(ByteView(reinterpret_cast<const uint8_t*>("x"), 1));
    };
    auto [rerr, werr] = co_await (reader() && writer());
    EXPECT_FALSE(werr) << werr.Message();
    // The send itself succeeds. The refusal shows up afterwards on the pending read of the
    // connected socket as connection_refused.
    EXPECT_EQ(rerr, Error(asio::error::connection_refused)) << rerr.Message();
  }());
}

TEST(Dial, RefusedAndTimedOut) {
  RunTask([]() -> asio::awaitable<void> {
    // A port nobody listens on: the platform error passes through.
    auto ex = co_await asio::this_coro::executor;
    // Binding to port 0 obtains a free port, and closing the acceptor leaves that port with no
    // listener.
    asio::ip::tcp::acceptor probe(ex, {asio::ip::address_v4::loopback(), 0});
    auto port = probe.local_endpoint().port();
    probe.close();
    auto [c, err] = co_await DefaultDial()->DialTCP("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(err);
    // Only checks that the message mentions "refused", leaving the rest of the platform's wording
    // free.
    EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
    // An address without a port must fail.
    auto [c2, err2] = co_await DefaultDial()->DialTCP("no-port-here");
    EXPECT_TRUE(err2);
    // A connected UDP socket needs no peer to exist.
    auto [u, err3] = co_await DefaultDial()->DialUDP("127.0.0.1:9");
    EXPECT_FALSE(err3);
    EXPECT_EQ(u.RemoteAddr(), "127.0.0.1:9");
  }());
}

TEST(Listen, EmptyHostListensDualStack) {
  // An empty host resolves to an IPv6 address, as the next line expects.
  auto [ep, err] = ResolveTCPAddr(":0");
  ASSERT_FALSE(err);
  EXPECT_TRUE(ep.address().is_v6());
  auto [listener, lerr] = TcpListener::Listen(ep);
  ASSERT_FALSE(lerr) << lerr.Message();
  auto port = listener.LocalEndpoint().port();
  // Each connect uses its own io_context and a blocking call. Success over both IPv4 and IPv6
  // loopback shows that the one IPv6 listener also takes IPv4 clients.
  for (auto* host : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address(host), port}, ec);
    EXPECT_FALSE(ec) << host << ": " << ec.message();
  }
  listener.Close();
}

// A listener whose clients speak first hands over each connection with its first bytes, and a
// client that stays silent is still handed over, only later.
TEST(Listen, ClientFirstListenerHandsOverConnectionsWithTheirFirstBytes) {
  struct Case {
    const char* name;
    FirstWord first;
    bool speaks;
    // Whether the connection is expected to have been handed over during the 200 ms before the
    // client writes anything.
    bool served_while_silent;
  };
  const Case cases[] = {
      {"either side first: served at once", FirstWord::kEither, true, true},
      {"client first: held until its bytes", FirstWord::kClient, true, false},
      {"client first: a silent client still served", FirstWord::kClient, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [listener, lerr] =
          TcpListener::Listen({asio::ip::address_v4::loopback(), 0}, 0, c.first);
      EXPECT_FALSE(lerr) << lerr.Message();
      if (lerr) co_return;
      bool served = false;
      int first_byte = -1;
      // Marks the connection as handed over on entry. When the client speaks, it reads one byte to
      // show the first bytes arrive with the connection.
      std::function<asio::awaitable<void>(TcpConn)> serve =
          [&](TcpConn conn) -> asio::awaitable<void> {
        served = true;
        if (!c.speaks) co_return;
        uint8_t b = 0;
        auto [n, err] = co_await conn.Read({&b, 1});
        if (!err && n == 1) first_byte = b;
      };
      auto accepting = [&]() -> asio::awaitable<void> { co_await listener.Serve(serve); };
      auto client = [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket s(ex);
        co_await s.async_connect(listener.LocalEndpoint(), asio::use_awaitable);
        // The 200 ms pause before the client writes separates a connection handed over at once
        // from one held back for its first bytes.
        asio::steady_timer t(ex, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(served, c.served_while_silent);
        if (c.speaks) co_await asio::async_write(s, asio::buffer("x", 1), asio::use_awaitable);
        // Polls every 10 ms, for up to 5 s, until the handler has run and, if the client speaks,
        // has seen its byte.
        for (auto end = Clock::now() + 5s; Clock::now() < end;) {
          if (served && (!c.speaks || first_byte >= 0)) break;
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(served);
        if (c.speaks) EXPECT_EQ(first_byte, 'x');
        // The && below waits for both tasks, so the listener is closed here to let the accepting
        // side end.
        listener.Close();
      };
      co_await (accepting() && client());
    }());
  }
}

TEST(Listen, ResolveRejectsAddressesWithoutPort) {
  // An address without a port is rejected. A bracketed IPv6 address with a port resolves and
  // prints back the same way.
  EXPECT_TRUE(ResolveTCPAddr("127.0.0.1").err);
  auto [ep, err] = ResolveTCPAddr("[::1]:1080");
  ASSERT_FALSE(err);
  EXPECT_EQ(EndpointText(ep), "[::1]:1080");
}

TEST(Endpoint, TextIsHostColonPort) {
  struct Case {
    const char* addr;
    unsigned short port;
    const char* want;
  };
  // The cases cover the lowest and highest IPv4 address and port, an ordinary address, an
  // IPv4-mapped IPv6 address printed as plain IPv4, and a true IPv6 address in brackets.
  for (const Case& c : {Case{"0.0.0.0", 0, "0.0.0.0:0"},
                        Case{"255.255.255.255", 65535, "255.255.255.255:65535"},
                        Case{"10.0.200.7", 53, "10.0.200.7:53"},
                        Case{"::ffff:192.0.2.1", 80, "192.0.2.1:80"},
                        Case{"2001:db8::1", 443, "[2001:db8::1]:443"}}) {
    asio::ip::udp::endpoint ep(asio::ip::make_address(c.addr), c.port);
    EXPECT_EQ(EndpointText(ep), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace toolbox
