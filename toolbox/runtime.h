// The process's one io_context, run by one thread per core, and the helpers that start tasks.
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>

#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/log.h"

namespace toolbox {

// The process-wide io_context.
asio::io_context& Io();

// A fresh strand: give one to every connection so its tasks never race.
inline asio::strand<asio::io_context::executor_type> NewStrand() { return asio::make_strand(Io()); }

// Runs main on the pool (one thread per core) until it finishes; returns its error.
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

// Waits that long on the current executor (a pause of one task only).
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d);

}  // namespace toolbox
