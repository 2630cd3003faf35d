// Test support: run one coroutine on the process io_context until it finishes.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "toolbox/runtime.h"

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

}  // namespace toolbox
