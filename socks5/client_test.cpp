// The SOCKS5 client against a scripted upstream: what it offers, and how it reads refusals.
#include "socks5/client.h"

#include <gtest/gtest.h>

#include "socks5/test_support.h"
#include "toolbox/testing.h"

namespace socks5 {
namespace {

using testing::B;
using testing::Cat;
using toolbox::Bytes;
using tcp = asio::ip::tcp;

// Accepts one connection, sends the script at once and records everything the client sends
// until it closes.
asio::awaitable<void> Upstream(std::shared_ptr<tcp::acceptor> a, Bytes script,
                               std::shared_ptr<Bytes> got, std::shared_ptr<bool> done) {
  // An accept failure skips the exchange but still sets done, so the test's wait loop ends.
  auto [ec, s] = co_await a->async_accept(toolbox::kTuple);
  if (!ec) {
    toolbox::TcpConn c(std::move(s));
    // The whole script is written before any reading, so the client finds every reply already
    // buffered at whatever step it is.
    co_await c.Write(script);
    *got = co_await testing::ReadUpTo(c, 4096, 3);
  }
  *done = true;
}

// sent is the exact byte sequence the upstream must have received, compared only after the client
// closes its side.
struct Case {
  const char* name;
  std::string user, pass;
  Bytes script;
  bool request;       // also send a CONNECT request
  const Error* want;  // null: success
  Bytes sent;
};

TEST(Client, NegotiateAndRequest) {
  const Bytes connect = B(5, 1, 0, 1, 10, 0, 0, 1, 0, 80);
  const Bytes ok_reply = B(5, 0, 0, 1, 10, 0, 0, 9, 0x1F, 0x90);
  // The "reply with address type 2" case reaches the default branch of ReadAddressAndPort;
  // "credentials version" answers with a sub-negotiation version byte other than UserPassVer.
  const Case cases[] = {
      {"user name without password offers method 0", "u", "", B(5, 0), false, nullptr,
       B(5, 1, 0)},
      {"refuses every method", "", "", B(5, 0xFF), false, &ErrUnsupportMethod(), B(5, 1, 0)},
      {"picks method 0 after method 2 was offered", "u", "p", B(5, 0), false,
       &ErrUnsupportMethod(), B(5, 1, 2)},
      {"refuses the credentials", "u", "p", B(5, 2, 1, 1), false, &ErrUserPassAuth(),
       B(5, 1, 2, 1, 1, 'u', 1, 'p')},
      {"credentials version", "u", "p", B(5, 2, 5, 0), false, &ErrUserPassVersion(),
       B(5, 1, 2, 1, 1, 'u', 1, 'p')},
      {"negotiation reply version", "", "", B(4, 0), false, &ErrVersion(), B(5, 1, 0)},
      {"connect accepted", "u", "p", Cat(B(5, 2, 1, 0), ok_reply), true, nullptr,
       Cat(B(5, 1, 2, 1, 1, 'u', 1, 'p'), connect)},
      {"connection refused upstream", "", "", Cat(B(5, 0), B(5, 5, 0, 1, 0, 0, 0, 0, 0, 0)),
       true, &ErrHostUnreachable(), Cat(B(5, 1, 0), connect)},
      {"reply with address type 2", "", "", Cat(B(5, 0), B(5, 0, 0, 2, 0, 0, 0, 0, 0, 0)),
       true, &ErrBadReply(), Cat(B(5, 1, 0), connect)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    toolbox::RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port for each case, which is read back through
      // local_endpoint.
      auto a = std::make_shared<tcp::acceptor>(
          ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto got = std::make_shared<Bytes>();
      auto done = std::make_shared<bool>(false);
      toolbox::Spawn(ex, Upstream(a, tc.script, got, done));
      auto [client, cerr] =
          NewClient("127.0.0.1:" + std::to_string(a->local_endpoint().port()), tc.user, tc.pass,
                    60, 30, 60);
      EXPECT_FALSE(cerr);
      Error err = co_await client.Negotiate();
      // Request runs only after a successful negotiation and only when the case asks for it.
      if (!err && tc.request) {
        auto [reply, rerr] = co_await client.Request(
            NewRequest(CmdConnect, ATYPIPv4, B(10, 0, 0, 1), B(0, 80)));
        err = rerr;
        if (!err) {
          EXPECT_EQ(reply.Address(), "10.0.0.9:8080");
        }
      }
      if (tc.want) {
        EXPECT_EQ(err, *tc.want) << err.Message();
      } else {
        EXPECT_FALSE(err) << err.Message();
      }
      // Closing the client's side ends the upstream's recording; polling done waits until got is
      // final.
      client.TCPConn.Close();
      while (!*done) co_await toolbox::Sleep(std::chrono::milliseconds(5));
      EXPECT_EQ(*got, tc.sent);
    }());
  }
}

TEST(Client, UnresolvableOrClosedUpstream) {
  // Resolution fails inside NewClient, before any connection is tried.
  auto [client, err] = NewClient("nohost", "", "", 0, 0, 0);
  EXPECT_TRUE(err);
  toolbox::RunTask([]() -> asio::awaitable<void> {
    // A free port with nothing listening resolves fine, so the failure has to come from
    // Negotiate's dial.
    auto [c, cerr] = NewClient("127.0.0.1:" + std::to_string(testing::FreePort()), "", "", 0, 0, 0);
    EXPECT_FALSE(cerr);
    EXPECT_TRUE(co_await c.Negotiate());
  }());
}

}  // namespace
}  // namespace socks5
