// Test support: run one coroutine on the process io_context until it finishes.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "toolbox/runtime.h"
#include "toolbox/stream_read.h"

namespace toolbox {

// Runs task on a strand of Io() (one thread: the caller's) and returns when it finishes;
// throws if it takes longer than limit or throws itself.
inline void RunTask(asio::awaitable<void> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto& io = Io();
  io.restart();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(LocalExecutor(), std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  asio::steady_timer guard(io, limit);
  bool timed_out = false;
  guard.async_wait([&](const asio::error_code& ec) {
    if (!ec && !done) {
      timed_out = true;
      io.stop();
    }
  });
  io.run();
  guard.cancel();
  if (timed_out) throw std::runtime_error("task ran past its time limit");
  if (failure) std::rethrow_exception(failure);
}

// A connected pair of loopback TCP connections on the calling task's executor, with the receive
// queue hint on, as listened and dialled sockets have it.
inline asio::awaitable<std::pair<TcpConn, TcpConn>> ConnectedPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  detail::SetReceiveQueueHint(client.native_handle());
  detail::SetReceiveQueueHint(server.native_handle());
  co_return std::pair{TcpConn(std::move(client)), TcpConn(std::move(server))};
}

}  // namespace toolbox
