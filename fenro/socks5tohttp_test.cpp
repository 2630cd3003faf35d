// The converter's SOCKS5 dialer against a scripted proxy: the exact bytes it sends, names left
// unresolved, and refusals turned into errors.
#include "fenro/socks5tohttp.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using toolbox::Bytes;

struct Case {
  const char* name;
  std::string target;
  Bytes method_reply;  // what the proxy answers to the greeting
  Bytes want_request;  // the CONNECT request the dialer must send (empty: none expected)
  uint8_t rep;         // the proxy's reply code
  bool ok;
};

Bytes Name(const std::string& host, uint8_t hi, uint8_t lo) {
  Bytes b = {5, 1, 0, 3, static_cast<uint8_t>(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(hi);
  b.push_back(lo);
  return b;
}

// Plays the proxy's side of one handshake and records what the dialer sent.
asio::awaitable<void> Script(tcp::acceptor& proxy, Case c, Bytes& greeting, Bytes& request) {
  toolbox::TcpConn s(co_await proxy.async_accept(asio::use_awaitable));
  Error gerr = co_await s.ReadFull(greeting);
  EXPECT_FALSE(gerr);
  co_await s.Write(c.method_reply);
  if (c.want_request.empty()) co_return;
  request.resize(c.want_request.size());
  Error rerr = co_await s.ReadFull(request);
  EXPECT_FALSE(rerr);
  // A braced temporary alive across co_await trips GCC 12; name it.
  Bytes reply = {5, c.rep, 0, 1, 10, 0, 0, 1, 0x12, 0x34};
  co_await s.Write(reply);
  Bytes b(1);
  co_await s.Read(b);  // held open until the dialer's side is done
}

class DialerTest : public ::testing::TestWithParam<Case> {};

TEST_P(DialerTest, Handshake) {
  toolbox::RunTask([c = GetParam()]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor proxy(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Socks5Dialer dialer("127.0.0.1:" + std::to_string(proxy.local_endpoint().port()),
                        std::chrono::seconds(5), 30);
    Bytes greeting(3), request;
    toolbox::Result<toolbox::TcpConn> got;
    auto dial = [&]() -> asio::awaitable<void> {
      got = co_await dialer.DialTCP(c.target);
      got.value.Close();
    };
    co_await (Script(proxy, c, greeting, request) && dial());
    EXPECT_EQ(greeting, (Bytes{5, 1, 0}));
    EXPECT_EQ(request, c.want_request);
    EXPECT_EQ(!got.err, c.ok) << got.err.Message();
    if (!c.ok) {
      EXPECT_NE(got.err.Message().find("socks connect tcp"), std::string::npos);
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialerTest,
    ::testing::Values(
        Case{"NameUnresolved", "example.org:443", {5, 0}, Name("example.org", 0x01, 0xBB), 0,
             true},
        Case{"IPv4Literal", "10.0.0.1:80", {5, 0}, Bytes{5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, 0, true},
        Case{"IPv6Literal", "[::1]:53", {5, 0},
             Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, 0, true},
        Case{"Refused", "example.org:80", {5, 0}, Name("example.org", 0, 80), 5, false},
        Case{"NeedsAuthentication", "example.org:80", {5, 0xFF}, {}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5ToHTTP, ProxyDownIsDialError) {
  toolbox::RunTask([]() -> asio::awaitable<void> {
    uint16_t dead;
    {
      tcp::acceptor a(co_await asio::this_coro::executor,
                      tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      dead = a.local_endpoint().port();
    }
    Socks5Dialer dialer("127.0.0.1:" + std::to_string(dead), std::chrono::seconds(5), 30);
    auto [c, err] = co_await dialer.DialTCP("example.org:80");
    EXPECT_TRUE(err);
    EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  }());
}

}  // namespace
}  // namespace fenro
