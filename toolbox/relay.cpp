// Plain byte relaying.
#include "toolbox/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/block.h"

namespace toolbox {

asio::awaitable<Error> Copy(TcpConn& from, TcpConn& to, int idle_seconds) {
  // The block is held only while data flows; an idle direction gives it back and waits.
  Block buf;
  for (;;) {
    if (idle_seconds > 0) from.SetReadDeadline(DeadlineIn(idle_seconds));
    if (!buf) buf = Block::Borrow();
    auto [n, err] = from.TryRead(buf.span());
    if (err) co_return err;
    if (n == 0) {
      buf.Release();
      if (auto werr = co_await from.WaitReadable()) co_return werr;
      continue;
    }
    auto werr = co_await to.Write(std::span<const uint8_t>(buf.data(), n));
    if (werr) co_return werr;
  }
}

asio::awaitable<void> Relay(TcpConn& a, TcpConn& b, int idle_seconds) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Copy(a, b, idle_seconds) || Copy(b, a, idle_seconds));
}

}  // namespace toolbox
