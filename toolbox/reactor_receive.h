// Pieces shared by the receive operations that hook asio's reactor (datagram_read.h,
// stream_read.h).
#pragma once

#include <asio.hpp>

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL)

#include <cerrno>

namespace toolbox::detail {

// Calls receive until a signal no longer interrupts it: its result, or -1 with errno set.
template <class Receive>
auto ReceiveRetrying(Receive receive) {
  decltype(receive()) r;
  do {
    r = receive();
  } while (r < 0 && errno == EINTR);
  return r;
}

// The end of a receive that failed with errno: wait for the reactor when the socket had nothing
// yet, else complete the operation with the error.
inline asio::detail::reactor_op::status ReceiveFailed(asio::detail::reactor_op* o) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::detail::reactor_op::not_done;
  o->ec_ = asio::error_code(errno, asio::error::get_system_category());
  o->bytes_transferred_ = 0;
  return asio::detail::reactor_op::done;
}

}  // namespace toolbox::detail

#endif
