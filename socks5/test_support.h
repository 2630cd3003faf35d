// Test support for the SOCKS5 library: connected loopback TCP pairs and raw-byte peers.
#pragma once

#include <asio.hpp>
#include <string>
#include <utility>

#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/listen.h"
#include "toolbox/runtime.h"

namespace socks5::testing {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Two ends of one loopback TCP connection, both on the calling task's executor.
inline asio::awaitable<std::pair<toolbox::TcpConn, toolbox::TcpConn>> Pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{toolbox::TcpConn(std::move(a)), toolbox::TcpConn(std::move(b))};
}

// Bytes from small integers: B(5, 1, 0). A plain function call rather than a braced list, as
// g++ 12 miscompiles braced lists inside coroutines.
template <class... T>
toolbox::Bytes B(T... v) {
  return toolbox::Bytes{static_cast<uint8_t>(v)...};
}

inline toolbox::Bytes Cat(toolbox::Bytes a, const toolbox::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads whatever arrives within the time limit, until the peer closes or n bytes came.
inline asio::awaitable<toolbox::Bytes> ReadUpTo(toolbox::TcpConn& c, size_t n, int seconds = 5) {
  toolbox::Bytes out;
  c.SetReadDeadline(toolbox::DeadlineIn(seconds));
  uint8_t buf[4096];
  while (out.size() < n) {
    auto [got, err] = co_await c.Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (err) break;
    out.insert(out.end(), buf, buf + got);
  }
  c.SetReadDeadline({});
  co_return out;
}

// A port free for both TCP and UDP on 127.0.0.1.
inline uint16_t FreePort() {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    tcp::acceptor t(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = t.local_endpoint().port();
    asio::error_code ec;
    udp::socket u(io);
    u.open(udp::v4());
    u.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return 0;
}

}  // namespace socks5::testing
