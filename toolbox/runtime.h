// The I/O threads (one io_context per core, each run by one thread) and the helpers that start
// tasks.
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>
#include <memory>

#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/log.h"

namespace toolbox {

// The first io_context: the one RunMain starts main on, and the only one before RunMain (tests
// run it on their own thread).
asio::io_context& Io();
// The io_context of the calling I/O thread (Io() on any other thread): work started here stays
// on this thread.
asio::io_context& LocalIo();
// Where a new connection lives: the calling thread's context while that is not markedly busier
// than the others, so a light load stays on one core without hand-offs and wake-ups between
// threads; otherwise the least busy context. hold counts the connection there until released.
struct Placement {
  asio::io_context::executor_type executor;
  std::shared_ptr<void> hold;
};
Placement PlaceConnection();

// The executor of the calling thread's context. Each context is run by one thread only, so this
// is an implicit strand: tasks started on it never race, without a strand's locking. Give one to
// every connection.
inline asio::io_context::executor_type LocalExecutor() { return LocalIo().get_executor(); }

// Runs main on the I/O threads (one per core) until it finishes; returns its error.
// Tasks still running when main finishes are abandoned with the process.
Error RunMain(std::function<asio::awaitable<Error>()> main);

// Starts a task that nobody waits for; an escaping exception is logged, never lost.
template <class Executor>
void Spawn(Executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Log(x.what());
    }
  });
}

// Runs a and b as tasks of their own and returns the first result; the other keeps running and
// its result is dropped. owner, when given, stays alive until both have finished.
asio::awaitable<Error> FirstOf(asio::awaitable<Error> a, asio::awaitable<Error> b,
                               std::shared_ptr<void> owner = nullptr);

// Runs a on the calling task and b as a task of its own on the same executor, and returns when
// both have finished (an exception from either is rethrown then, a's first). Cheaper than
// asio's parallel group, which spawns both and sets up cancellation between them: a relayed
// connection joins its two directions once, and nothing here is cancelled.
asio::awaitable<void> Both(asio::awaitable<void> a, asio::awaitable<void> b);

// Waits that long on the current executor (a pause of one task only).
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

}  // namespace toolbox
