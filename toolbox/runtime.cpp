// The I/O threads: one io_context per core, each run by its own thread.
#include "toolbox/runtime.h"

#include <sched.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace toolbox {

namespace {

// Every context is run by exactly one thread, so a connection's handlers never hop between
// threads (each hop costs a wake-up and a context switch) and need no locking among themselves.
constexpr int kOneThread = 1;

// Written once by RunMain before any I/O thread starts, read-only afterwards.
std::vector<asio::io_context*> contexts;
std::unique_ptr<std::atomic<int>[]> live;  // connections placed on each context
thread_local asio::io_context* thread_context = nullptr;
thread_local size_t thread_index = 0;

// How many more connections the local context may hold than the least busy one before new
// connections go elsewhere.
constexpr int kLocalSlack = 16;

// The cores this process may run on (taskset and cpusets narrow it), not all the machine's.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A standing timer on every context that fires more often than any per-connection timer (dial
// limits of 10 seconds, I/O deadlines) expires. Those timers then never become the reactor's
// earliest, so arming and cancelling them, once or twice per connection, never reprograms the
// timerfd (a system call each time).
constexpr auto kTimerFloor = std::chrono::seconds(5);

void HoldTimerFloor(asio::io_context& ctx) {
  struct Floor {
    explicit Floor(asio::io_context& c) : timer(c) {}
    asio::steady_timer timer;
    void Rearm() {
      timer.expires_after(kTimerFloor);
      timer.async_wait([this](const asio::error_code& ec) {
        if (!ec) Rearm();
      });
    }
  };
  (new Floor(ctx))->Rearm();  // lives as long as its context, which lives for the process
}

}  // namespace

asio::io_context& Io() {
  static asio::io_context* io = new asio::io_context(kOneThread);  // lives for the process
  return *io;
}

asio::io_context& LocalIo() { return thread_context ? *thread_context : Io(); }

Placement PlaceConnection() {
  if (contexts.size() < 2 || !thread_context) return {LocalIo().get_executor(), nullptr};
  size_t best = 0;
  for (size_t i = 1; i < contexts.size(); ++i) {
    if (live[i].load(std::memory_order_relaxed) < live[best].load(std::memory_order_relaxed)) {
      best = i;
    }
  }
  size_t pick = thread_index;
  if (live[pick].load(std::memory_order_relaxed) >
      live[best].load(std::memory_order_relaxed) + kLocalSlack) {
    pick = best;
  }
  live[pick].fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<void> hold(nullptr,
                             [pick](void*) { live[pick].fetch_sub(1, std::memory_order_relaxed); });
  return {contexts[pick]->get_executor(), std::move(hold)};
}

Error RunMain(std::function<asio::awaitable<Error>()> main) {
  auto& io = Io();
  std::optional<Error> result;
  std::mutex mu;
  std::condition_variable done;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(LocalExecutor(), main(), [&](std::exception_ptr e, Error err) {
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
  unsigned n = UsableCores();
  contexts.assign(1, &io);
  for (unsigned i = 1; i < n; ++i) contexts.push_back(new asio::io_context(kOneThread));
  live.reset(new std::atomic<int>[n]());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < contexts.size(); ++i) {
    asio::io_context* ctx = contexts[i];
    threads.emplace_back([ctx, i] {
      thread_context = ctx;
      thread_index = i;
      HoldTimerFloor(*ctx);
      auto keep = asio::make_work_guard(*ctx);  // an idle context waits for connections
      for (;;) {
        try {
          ctx->run();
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

namespace {

using Results = asio::experimental::concurrent_channel<void(asio::error_code, Error)>;

asio::awaitable<void> ReportTo(asio::awaitable<Error> task, std::shared_ptr<Results> results,
                               std::shared_ptr<void> owner) {
  Error err = co_await std::move(task);
  results->try_send(asio::error_code{}, err);
  owner.reset();  // held until here: the task may use what it owns
}

}  // namespace

asio::awaitable<Error> FirstOf(asio::awaitable<Error> a, asio::awaitable<Error> b,
                               std::shared_ptr<void> owner) {
  // Room for both results, so the loser never waits on a channel nobody reads.
  auto results = std::make_shared<Results>(co_await asio::this_coro::executor, 2);
  Spawn(LocalExecutor(), ReportTo(std::move(a), results, owner));
  Spawn(LocalExecutor(), ReportTo(std::move(b), results, owner));
  auto [ec, err] = co_await results->async_receive(kTuple);
  if (ec) co_return Error(ec);
  co_return err;
}

namespace {

// The end of a spawned task, and the one task that may be waiting for it.
class Join {
 public:
  bool done() const { return done_; }
  std::exception_ptr error() const { return error_; }

  void Finish(std::exception_ptr e) {
    done_ = true;
    error_ = std::move(e);
    if (waiter_) std::exchange(waiter_, nullptr)->Resume();
  }

  // Completes once Finish has run; call only while not done.
  auto Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          waiter_ = std::make_unique<Held<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  template <class Handler>
  struct Held : Waiter {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void Resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  bool done_ = false;
  std::exception_ptr error_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace

asio::awaitable<void> Both(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto join = std::make_shared<Join>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(b), [join](std::exception_ptr e) { join->Finish(std::move(e)); });
  std::exception_ptr first;
  try {
    co_await std::move(a);
  } catch (...) {
    first = std::current_exception();
  }
  // b holds references into the caller's frame: it must end before the caller goes on.
  if (!join->done()) {
    auto wait = join->Wait();  // named: GCC 12 mishandles temporaries in a co_await expression
    co_await std::move(wait);
  }
  if (first) std::rethrow_exception(first);
  if (join->error()) std::rethrow_exception(join->error());
}

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

}  // namespace toolbox
