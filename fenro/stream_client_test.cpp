// The stream client against a hand-driven stand-in server: the request a CONNECT through the HTTP
// front puts on the wire, and a UDP reply without data ending its exchange.
#include "fenro/stream_client.h"

#include <gtest/gtest.h>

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

// Port 0 lets the system pick a free loopback port, which is read back through LocalEndpoint.
asio::awaitable<UdpConn> BoundUDP() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
  co_return UdpConn(std::move(s));
}

// The client's server address points at a plain acceptor. The test plays the server by wrapping
// the accepted socket with the same StreamKey("pw").
TEST(StreamClientHTTP, ConnectSendsTheNameUnresolvedBeforeAnswering) {
  RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor fake(ex, {asio::ip::address_v4::loopback(), 0});
    auto [client, err] = NewStreamClient("127.0.0.1:0", "127.0.0.1",
                                         "127.0.0.1:" + std::to_string(fake.local_endpoint().port()),
                                         "pw", 0, 0, 60, 60);
    CO_ASSERT(!(err));
    toolbox::Spawn(toolbox::LocalExecutor(), [](std::shared_ptr<StreamClient> c) -> asio::awaitable<void> {
      co_await c->ListenAndServeHTTP();
    }(client));
    // Polls up to 200 times at 5ms, about a second, for the opened callback to record the
    // listener.
    for (int i = 0; i < 200 && !client->TCPListen; ++i) co_await toolbox::Sleep(5ms);
    CO_ASSERT(client->TCPListen);

    // Named: GCC 12 may destroy temporaries of a co_await expression twice.
    auto front = "127.0.0.1:" + std::to_string(client->TCPListen->LocalEndpoint().port());
    auto [app, aerr] = co_await Dial->DialTCP(front);
    CO_ASSERT(!(aerr));
    EXPECT_FALSE(co_await app.Write(toolbox::View(
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")));

    auto raw = co_await fake.async_accept(asio::use_awaitable);
    auto key = StreamKey("pw");
    auto [server, serr] = co_await WrapServerCipherConn(TcpConn(std::move(raw)), key);
    CO_ASSERT(!(serr));
    // One ATYP byte, one length byte, 11 bytes of "example.com" and two port bytes: 15 in all.
    Bytes request(1 + 1 + 11 + 2);
    EXPECT_FALSE(co_await server.ReadFull(request));
    Bytes want = {3, 11};
    for (char ch : std::string("example.com")) want.push_back(static_cast<uint8_t>(ch));
    // Port 443 in network order is 0x01 0xBB.
    want.push_back(0x01);
    want.push_back(0xBB);
    EXPECT_EQ(request, want);

    std::string answer(kConnectEstablished.size(), '\0');
    EXPECT_FALSE(co_await app.ReadFull(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(answer.data()), answer.size())));
    EXPECT_EQ(answer, kConnectEstablished);
    EXPECT_FALSE(co_await server.Write(toolbox::View("pong")));
    Bytes pong(4);
    EXPECT_FALSE(co_await app.ReadFull(pong));
    EXPECT_EQ(toolbox::ToString(pong), "pong");
    client->Shutdown();
  }());
}

TEST(StreamClientUDP, ReplyWithoutDataEndsTheExchange) {
  RunTask([]() -> asio::awaitable<void> {
    auto fake = co_await BoundUDP();
    auto [client, err] = NewStreamClient(
        "127.0.0.1:0", "127.0.0.1",
        "127.0.0.1:" + std::to_string(fake.LocalEndpoint().value.port()), "pw", 0, 0, 60, 60);
    CO_ASSERT(!(err));
    toolbox::Spawn(toolbox::LocalExecutor(), [](std::shared_ptr<StreamClient> c) -> asio::awaitable<void> {
      co_await c->ListenAndServe();
    }(client));
    auto& engine = *client->Server;
    // Waits for the engine's UDP socket, whose port the application must send to.
    for (int i = 0; i < 200 && !engine.UDPConn; ++i) co_await toolbox::Sleep(5ms);
    CO_ASSERT(engine.UDPConn);
    asio::ip::udp::endpoint engine_ep(asio::ip::address_v4::loopback(),
                                      engine.UDPConn->LocalEndpoint().value.port());

    auto app = co_await BoundUDP();
    // The client files the exchange under the application's own address.
    auto key = socks5::AddrKey(app.LocalEndpoint().value);
    // RSV, FRAG, then 10.0.0.1:53 and the data.
    Bytes datagram = {0, 0, 0, 1, 10, 0, 0, 1, 0, 53, 'q'};
    EXPECT_FALSE(co_await app.WriteTo(datagram, engine_ep));

    Bytes buf(2048);
    asio::ip::udp::endpoint from;
    // The read deadline keeps the test from hanging if nothing arrives.
    fake.SetReadDeadline(toolbox::DeadlineIn(5));
    auto [n, rerr] = co_await fake.ReadFrom(buf, from);
    CO_ASSERT(!(rerr));
    auto [d, derr] = DecryptDatagram(std::span<uint8_t>(buf.data(), n), StreamKey("pw"));
    CO_ASSERT(!(derr));
    EXPECT_EQ(toolbox::ToString(d.data), "q");
    // The client stores the exchange only after its first send, so it can appear just after the
    // datagram does; this loop waits for it.
    for (int i = 0; i < 200 && !engine.UDPExchanges.Get(key); ++i) co_await toolbox::Sleep(5ms);
    EXPECT_TRUE(engine.UDPExchanges.Get(key).has_value());

    // A reply that is an address block alone is refused and takes the exchange down.
    auto [empty, eerr] = EncryptDatagram(Bytes{1, 10, 0, 0, 1, 0, 53}, StreamKey("pw"));
    // Sent back to the socket the client's exchange used, so that exchange's reply task reads it.
    EXPECT_FALSE(co_await fake.WriteTo(empty, from));
    // The exchange disappears once the reply task gives up on the reply.
    for (int i = 0; i < 200 && engine.UDPExchanges.Get(key); ++i) co_await toolbox::Sleep(5ms);
    EXPECT_FALSE(engine.UDPExchanges.Get(key).has_value());
    client->Shutdown();
  }());
}

}  // namespace
}  // namespace fenro
