// The io_context thread pool.
#include "toolbox/runtime.h"

#include <optional>
#include <thread>
#include <vector>

namespace toolbox {

asio::io_context& Io() {
  static asio::io_context* io = new asio::io_context;  // lives for the process
  return *io;
}

Error RunMain(std::function<asio::awaitable<Error>()> main) {
  auto& io = Io();
  std::optional<Error> result;
  std::mutex mu;
  std::condition_variable done;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(NewStrand(), main(), [&](std::exception_ptr e, Error err) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        err = Error::New(x.what());
      }
    }
    std::lock_guard lock(mu);
    result = err;
    done.notify_all();
  });
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&io] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& x) {
          Log(x.what());  // a handler threw; keep serving everything else
        }
      }
    });
  }
  Error out;
  {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return result.has_value(); });
    out = *result;
  }
  // Connections may still be running; the process is about to end, so detach rather than join.
  for (auto& t : threads) t.detach();
  return out;
}

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

}  // namespace toolbox
