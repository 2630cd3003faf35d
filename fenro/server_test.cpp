// The server against hand-made first flights and sealed datagrams: what it dials, what it
// refuses, and how its UDP exchanges live and die.
#include "fenro/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstring>

#include "fenro/client.h"
#include "fenro/encrypt.h"
#include "toolbox/runtime.h"
#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using toolbox::RunTask;

// Password shared by the server under test and every hand-made flight or datagram, so keys derived
// on either side match.
const std::string kPassword = "server-test-pw";

// Address block of ATYP 1, the four IPv4 bytes and the port big-endian; port 8080 gives 0x1F (8080
// >> 8) then 0x90 (8080 & 0xff). to_v4 throws for an endpoint that is not IPv4, so only IPv4
// endpoints may be passed.
Bytes BlockFor(const tcp::endpoint& ep) {
  auto v4 = ep.address().to_v4().to_bytes();
  return {1,
          v4[0],
          v4[1],
          v4[2],
          v4[3],
          static_cast<uint8_t>(ep.port() >> 8),
          static_cast<uint8_t>(ep.port() & 0xff)};
}
// Reuses the TCP form, since the block depends only on address and port.
Bytes BlockFor(const udp::endpoint& ep) { return BlockFor(tcp::endpoint(ep.address(), ep.port())); }

// Seconds since the epoch; tests write it as decimal text at the front of a first frame, and
// subtract from it to make a stale flight.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A server on a loopback port, serving on the test's io_context until the fixture ends.
asio::awaitable<std::shared_ptr<Server>> StartServer(
    std::shared_ptr<plugin::TokenChecker> checker = nullptr, int udpDeadline = 60) {
  // Port 0 lets the system pick free TCP and UDP ports; TCP timeout 60, TCP deadline 0, and the
  // UDP deadline is the caller's.
  auto [s, err] = NewServer("127.0.0.1:0", kPassword, 60, 0, udpDeadline);
  EXPECT_FALSE(err);
  s->SetTokenChecker(std::move(checker));
  // The coroutine holds s by shared_ptr, so the server outlives StartServer's frame while
  // ListenAndServe runs.
  toolbox::Spawn(toolbox::LocalExecutor(), [](std::shared_ptr<Server> s) -> asio::awaitable<void> {
    co_await s->ListenAndServe();
  }(s));
  // Polls every 5 ms until both listeners report a bound port, because the spawned loop opens them
  // asynchronously and a flight sent earlier would find nothing listening.
  while (s->TCPListenAddr().port() == 0 || s->UDPListenAddr().port() == 0) {
    co_await toolbox::Sleep(5ms);
  }
  co_return s;
}

// Sends salt and a first frame holding plain exactly as given (timestamp included by the caller).
asio::awaitable<TcpConn> SendFirstFlight(const std::shared_ptr<Server>& s, ByteView plain) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), s->TCPListenAddr().port()},
                              asio::use_awaitable);
  TcpConn c(std::move(sock));
  auto [ks, err] = PrepareKey(toolbox::View(kPassword));
  auto [sealer, serr] = FrameSealer::New(ks.key, ks.salt);
  Bytes flight = ks.salt;
  // Layout is salt, then one sealed frame of length block, plain and tag; SealFrame fills
  // everything after the salt in place.
  flight.resize(kSaltSize + kLengthBlockSize + plain.size() + kTagSize);
  EXPECT_FALSE(sealer.SealFrame(flight.data() + kSaltSize, plain));
  EXPECT_FALSE(co_await c.Write(flight));
  co_return c;
}

// Whether a connection reaches acceptor within the wait.
asio::awaitable<bool> Dialled(tcp::acceptor& acceptor, std::chrono::milliseconds wait) {
  // Races an accept against the timer; whichever finishes first decides the result.
  asio::steady_timer timer(acceptor.get_executor(), wait);
  auto which =
      co_await (acceptor.async_accept(toolbox::kTuple) || timer.async_wait(toolbox::kTuple));
  // Index 1 is the timer, so nothing connected within the wait; cancelling the acceptor leaves it
  // usable for the next call.
  if (which.index() == 1) {
    acceptor.cancel();
    co_return false;
  }
  // The inner tuple's first element is the accept's error_code, so true only when a connection was
  // actually accepted; the accepted socket is dropped at once.
  co_return !std::get<0>(std::get<0>(which));
}

class SetPause {
 public:
  SetPause() {
    // Both construction and destruction install a pause that returns zero.
    SetExpiredPause([] { return int64_t{0}; });
  }
  ~SetPause() {
    SetExpiredPause([] { return int64_t{0}; });
  }
};

TEST(ServerTCP, FirstFrameDecidesWhetherAnythingIsDialled) {
  SetPause no_pause;
  RunTask([]() -> asio::awaitable<void> {
    auto s = co_await StartServer();
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor dest(ex, {asio::ip::address_v4::loopback(), 0});
    Bytes block = BlockFor(dest.local_endpoint());
    // Builds a first-frame plain of decimal timestamp text immediately followed by b, matching
    // what the server expects to parse.
    auto stamped = [&](int64_t t, Bytes b) {
      Bytes p = toolbox::ToBytes(std::to_string(t));
      p.insert(p.end(), b.begin(), b.end());
      return p;
    };
    struct Case {
      const char* name;
      Bytes plain;
      bool dialled;
    } cases[] = {
        {"fresh", stamped(Now(), block), true},
        {"89 s old", stamped(Now() - 89, block), true},
        // A first flight captured and replayed later than the window allows.
        {"replayed after 91 s", stamped(Now() - 91, block), false},
        {"2-byte address block", stamped(Now(), {1, 127}), false},
        {"unknown ATYP", stamped(Now(), {9, 127, 0, 0, 1, 0, 80}), false},
        {"IPv4 with 3 address bytes", stamped(Now(), {1, 127, 0, 1, 0, 80}), false},
        {"no timestamp", Bytes{1, 2, 3}, false},
    };
    // Each case reuses the same destination acceptor, so a case that wrongly dials would be caught
    // by Dialled in that same iteration.
    for (const auto& c : cases) {
      TcpConn conn = co_await SendFirstFlight(s, c.plain);
      EXPECT_EQ(co_await Dialled(dest, 400ms), c.dialled) << c.name;
      if (!c.dialled) {
        // Closed without a byte sent back.
        uint8_t b[16];
        // The 5 s deadline bounds the wait, so a server that neither closes nor answers shows up
        // as a timeout error instead of EOF.
        conn.SetReadDeadline(toolbox::DeadlineIn(5));
        auto [n, err] = co_await conn.Read(b);
        EXPECT_EQ(err, toolbox::ErrEOF()) << c.name << ": " << err.Message();
      }
    }
    // Only the listeners close; the loop's connections end when their TcpConn objects go out of
    // scope.
    s->Shutdown();
  }());
}

// The reply direction opens with the server's salt whether or not the destination ever speaks:
// the salt rides with the first frame, and is still sent alone when the destination closes first.
TEST(ServerTCP, ReplyDirectionOpensWithTheSaltThenFramesThenEnds) {
  RunTask([]() -> asio::awaitable<void> {
    auto s = co_await StartServer();
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor dest(ex, {asio::ip::address_v4::loopback(), 0});
    Bytes block = BlockFor(dest.local_endpoint());
    Bytes plain = toolbox::ToBytes(std::to_string(Now()));
    plain.insert(plain.end(), block.begin(), block.end());
    // Empty reply checks the salt-only case; 5000 bytes checks that a longer reply is reassembled
    // intact from whatever frames carry it.
    std::vector<std::string> replies = {"", "hello", std::string(5000, 'x')};
    for (const std::string& said : replies) {
      TcpConn conn = co_await SendFirstFlight(s, plain);
      {
        // d lives only in this block, so the destination closes right after writing, which ends
        // the relay's reply direction.
        TcpConn d(co_await dest.async_accept(asio::use_awaitable));
        if (!said.empty()) {
          EXPECT_FALSE(co_await d.Write(toolbox::View(said)));
        }
      }  // the destination closes
      conn.SetReadDeadline(toolbox::DeadlineIn(5));
      uint8_t salt[kSaltSize];
      EXPECT_FALSE(co_await conn.ReadFull(salt)) << said.size();
      // The reply key comes from the password and the server's own salt, not the client's.
      auto [key, kerr] = GetKey(toolbox::View(kPassword), salt);
      auto [opener, oerr] = FrameOpener::New(key, salt);
      std::string back;
      // Reads frames until an error; EOF is the only acceptable end, after which everything said
      // must have arrived.
      for (;;) {
        auto [p, rerr] = co_await opener.NextBatch(conn);
        if (rerr) {
          EXPECT_EQ(rerr, toolbox::ErrEOF()) << rerr.Message();
          break;
        }
        back.append(p.begin(), p.end());
      }
      EXPECT_EQ(back, said);
    }
    s->Shutdown();
  }());
}

// Records every token it is asked about and accepts only "letmein"; the mutex guards seen because
// checks may run off the test's coroutine.
class CountingChecker : public plugin::TokenChecker {
 public:
  Error Check(ByteView token) override {
    std::lock_guard lock(mu);
    seen.push_back(toolbox::ToString(token));
    return seen.back() == "letmein" ? Error{} : Error::New("bad token");
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class Token : public plugin::TokenGetter {
 public:
  // Always supplies "letmein", the one token CountingChecker accepts.
  Result<Bytes> Get() override { return {toolbox::ToBytes("letmein"), {}}; }
};

// A client-side stream with a token reaches an echo destination through a server with a checker;
// one without a token block is refused by the address check or the checker.
TEST(ServerTCP, TokenCheckedOncePerConnectionAndRelayWorks) {
  RunTask([]() -> asio::awaitable<void> {
    auto checker = std::make_shared<CountingChecker>();
    auto s = co_await StartServer(checker);
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor dest(ex, {asio::ip::address_v4::loopback(), 0});
    auto echo = [&]() -> asio::awaitable<void> {
      TcpConn c(co_await dest.async_accept(asio::use_awaitable));
      uint8_t buf[65536];
      for (;;) {
        auto [n, err] = co_await c.Read(buf);
        if (err) co_return;
        if (co_await c.Write(ByteView(buf, n))) co_return;
      }
    };
    auto client = [&]() -> asio::awaitable<void> {
      Token token;
      std::string server = "127.0.0.1:" + std::to_string(s->TCPListenAddr().port());
      // Opens the client side with the token getter, so the first frame carries a token block
      // ahead of the destination.
      auto [stream, err] = co_await OpenServerStream(server, toolbox::View(kPassword),
                                                     BlockFor(dest.local_endpoint()), &token, 0, 0);
      EXPECT_FALSE(err);
      Bytes msg(100000);
      // The cast wraps i to 0..255, giving a repeating pattern that reveals reordering or loss in
      // the echoed copy.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
      EXPECT_FALSE(co_await stream.Sealer.Send(stream.Conn, msg));
      uint8_t salt[kSaltSize];
      EXPECT_FALSE(co_await stream.Conn.ReadFull(salt));
      auto [key, kerr] = GetKey(toolbox::View(kPassword), salt);
      auto [opener, oerr] = FrameOpener::New(key, salt);
      Bytes back;
      while (back.size() < msg.size()) {
        auto [p, rerr] = co_await opener.NextBatch(stream.Conn);
        EXPECT_FALSE(rerr);
        if (rerr) break;
        back.insert(back.end(), p.begin(), p.end());
      }
      EXPECT_EQ(back, msg);
      stream.Conn.Close();
    };
    // Runs the echo destination and the client concurrently and waits for both; the client closing
    // its stream ends the echo.
    co_await (echo() && client());
    {
      std::lock_guard lock(checker->mu);
      // Exactly one entry after 100000 bytes relayed shows the token is checked once per
      // connection, not per frame.
      EXPECT_THAT(checker->seen, testing::ElementsAre("letmein"));
    }

    // No token block: 01 7f is read as a token length the frame cannot hold.
    auto stale = BlockFor(dest.local_endpoint());
    Bytes plain = toolbox::ToBytes(std::to_string(Now()));
    plain.insert(plain.end(), stale.begin(), stale.end());
    // conn is kept open so the refusal is judged by whether anything was dialled.
    TcpConn conn = co_await SendFirstFlight(s, plain);
    EXPECT_FALSE(co_await Dialled(dest, 400ms));
    s->Shutdown();
  }());
}

// Sends one sealed datagram from sock to the server.
asio::awaitable<void> SendSealed(udp::socket& sock, const std::shared_ptr<Server>& s,
                                 const udp::endpoint& to, std::string_view data) {
  // Plain is the destination's address block followed by the payload; Encrypt seals it as one
  // datagram with the password.
  Bytes plain = BlockFor(to);
  plain.insert(plain.end(), data.begin(), data.end());
  auto [sealed, err] = Encrypt(toolbox::View(kPassword), plain);
  EXPECT_FALSE(err);
  co_await sock.async_send_to(asio::buffer(sealed),
                              {asio::ip::address_v4::loopback(), s->UDPListenAddr().port()},
                              asio::use_awaitable);
}

// Returns "<timeout>" after 3 s; the receive error code is ignored, so only the bytes received
// count.
asio::awaitable<std::string> Receive(udp::socket& sock, udp::endpoint* from = nullptr) {
  uint8_t buf[2048];
  udp::endpoint sender;
  asio::steady_timer timer(sock.get_executor(), 3s);
  auto which = co_await (sock.async_receive_from(asio::buffer(buf), sender, toolbox::kTuple) ||
                         timer.async_wait(toolbox::kTuple));
  if (which.index() == 1) co_return "<timeout>";
  auto [ec, n] = std::get<0>(which);
  if (from) *from = sender;
  co_return std::string(reinterpret_cast<char*>(buf), n);
}

TEST(ServerUDP, ExchangeFollowsTheFirstDestinationAndAnswersWithTheClientsAddress) {
  RunTask([]() -> asio::awaitable<void> {
    // A 1 s UDP deadline lets the exchange expire within the test.
    auto s = co_await StartServer(nullptr, /*udpDeadline=*/1);
    auto ex = co_await asio::this_coro::executor;
    udp::socket first(ex, {asio::ip::address_v4::loopback(), 0});
    udp::socket second(ex, {asio::ip::address_v4::loopback(), 0});
    udp::socket app(ex, {asio::ip::address_v4::loopback(), 0});

    co_await SendSealed(app, s, first.local_endpoint(), "one");
    udp::endpoint seen;
    // seen records the server-side socket the datagram came from, which is where the destination
    // must reply.
    EXPECT_EQ(co_await Receive(first, &seen), "one");
    // The second destination is ignored while the exchange lives.
    co_await SendSealed(app, s, second.local_endpoint(), "two");
    EXPECT_EQ(co_await Receive(first), "two");

    // A reply is sealed with the application's own address in front.
    co_await first.async_send_to(asio::buffer(std::string("pong")), seen, asio::use_awaitable);
    uint8_t buf[2048];
    // The reply reaches the application's socket sealed, so it must be decrypted with the same
    // password.
    size_t n = co_await app.async_receive(asio::buffer(buf), asio::use_awaitable);
    auto [o, err] = co_await Decrypt(toolbox::View(kPassword), ByteView(buf, n), nullptr);
    EXPECT_FALSE(err);
    EXPECT_EQ(o.atyp, 1);
    EXPECT_EQ(o.addr, (Bytes{127, 0, 0, 1}));
    uint16_t port = app.local_endpoint().port();
    // The port is expected big-endian, high byte first.
    EXPECT_EQ(o.port, (Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}));
    EXPECT_EQ(toolbox::ToString(o.data), "pong");

    // After a silent second the exchange is gone; the next datagram opens a new one.
    co_await toolbox::Sleep(1500ms);
    // Exchanges are keyed by the application's endpoint; after 1.5 s, past the 1 s deadline, the
    // key must be absent.
    EXPECT_FALSE(s->UDPExchanges.Get(socks5::AddrKey(app.local_endpoint())).has_value());
    co_await SendSealed(app, s, second.local_endpoint(), "three");
    // The new exchange follows the new first destination, unlike the "two" datagram earlier.
    EXPECT_EQ(co_await Receive(second), "three");
    s->Shutdown();
  }());
}

}  // namespace
}  // namespace fenro
