// Plain TCP relaying through kernel pipes, with a user-space copy as the fallback.
#include "fenro/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "toolbox/relay.h"
#include "toolbox/runtime.h"

namespace fenro {

namespace {

using toolbox::Error;
using toolbox::TcpConn;

constexpr int kPipeSize = 256 * 1024;

// A pipe pair that closes itself.
struct Pipe {
  int r = -1;
  int w = -1;
  size_t capacity = 64 * 1024;

  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    // A larger pipe means fewer wake-ups per megabyte; the default size still works.
    int got = ::fcntl(w, F_SETPIPE_SZ, kPipeSize);
    if (got > 0) capacity = static_cast<size_t>(got);
    return true;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

void CloseBoth(TcpConn& a, TcpConn& b) {
  a.Close();
  b.Close();
}

// A zero-byte read completes at once unless the connection is closed or its read deadline has
// passed; that is how a deadline is noticed on a path that never calls Read itself.
asio::awaitable<bool> Usable(TcpConn& c) {
  if (!c.IsOpen()) co_return false;
  auto [n, err] = co_await c.Read(std::span<uint8_t>());
  co_return !err;
}

// Waits until c is readable or writable. False when c was closed, its deadline passed or the
// task was cancelled.
asio::awaitable<bool> Ready(TcpConn& c, asio::socket_base::wait_type what) {
  for (;;) {
    if (!c.IsOpen()) co_return false;
    auto [ec] = co_await c.socket().async_wait(what, toolbox::kTuple);
    if (!ec) co_return true;
    if (ec != asio::error::operation_aborted) co_return false;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    // Deadlines wake every pending operation of a socket; only ours having passed ends this.
    bool usable = co_await Usable(c);
    if (!usable) co_return false;
  }
}

// One direction through a pipe. Returns false without having moved a byte when the kernel
// cannot splice these descriptors, so the caller can copy instead.
asio::awaitable<bool> SpliceHalf(TcpConn& from, TcpConn& to) {
  if (from.Buffered() > 0) co_return false;  // bytes already read must go first
  Pipe pipe;
  if (!pipe.Open()) co_return false;
  size_t held = 0;
  bool moved = false;
  for (;;) {
    // GCC 12 miscompiles co_await inside && and || operands: one await per statement.
    bool usable = co_await Usable(from);
    if (usable) usable = co_await Usable(to);
    if (!usable) break;
    ssize_t n = ::splice(from.socket().native_handle(), nullptr, pipe.w, nullptr,
                         pipe.capacity - held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    bool eof = false;
    if (n > 0) {
      held += static_cast<size_t>(n);
      moved = true;
    } else if (n == 0) {
      eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (held == 0) {
        bool readable = co_await Ready(from, asio::socket_base::wait_read);
        if (!readable) break;
        continue;
      }
    } else if (!moved && (errno == EINVAL || errno == ENOSYS)) {
      co_return false;
    } else {
      break;
    }
    while (held > 0) {
      ssize_t m = ::splice(pipe.r, nullptr, to.socket().native_handle(), nullptr, held,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        held -= static_cast<size_t>(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        bool writable = co_await Ready(to, asio::socket_base::wait_write);
        if (!writable) break;
      } else {
        break;
      }
    }
    if (held > 0) break;  // the writer failed
    if (eof) {
      to.CloseWrite();
      co_return true;
    }
  }
  CloseBoth(from, to);
  co_return true;
}

asio::awaitable<void> Half(TcpConn& from, TcpConn& to) {
  bool spliced = co_await SpliceHalf(from, to);
  if (!spliced) co_await CopyHalf(from, to);
}

}  // namespace

asio::awaitable<void> CopyHalf(TcpConn& from, TcpConn& to) {
  Error err = co_await toolbox::Copy(from, to);
  if (err == toolbox::ErrEOF()) {
    to.CloseWrite();
    co_return;
  }
  CloseBoth(from, to);
}

asio::awaitable<void> Splice(TcpConn& a, TcpConn& b) {
  // Writing into a socket whose peer is gone raises SIGPIPE from splice(2), which, unlike send,
  // has no flag to suppress it; the error value is all this code needs.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  asio::error_code ignored;
  // splice(2) honours the descriptors' own blocking mode.
  a.socket().native_non_blocking(true, ignored);
  b.socket().native_non_blocking(true, ignored);
  co_await toolbox::Both(Half(a, b), Half(b, a));
}

}  // namespace fenro
