// Plain byte relaying.
#include "toolbox/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

namespace toolbox {

namespace {
constexpr size_t kCopyBuffer = 64 * 1024;
}

asio::awaitable<Error> Copy(TcpConn& from, TcpConn& to, int idle_seconds) {
  // One buffer per direction for the connection's life, left uninitialised so an idle
  // connection's pages never become resident.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    if (idle_seconds > 0) from.SetReadDeadline(DeadlineIn(idle_seconds));
    auto [n, err] = co_await from.Read(std::span<uint8_t>(buf.get(), kCopyBuffer));
    if (err) co_return err;
    auto werr = co_await to.Write(std::span<const uint8_t>(buf.get(), n));
    if (werr) co_return werr;
  }
}

asio::awaitable<void> Relay(TcpConn& a, TcpConn& b, int idle_seconds) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Copy(a, b, idle_seconds) || Copy(b, a, idle_seconds));
}

}  // namespace toolbox
