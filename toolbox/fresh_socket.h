// Sockets opened here rather than by asio (accept4, socket with flags): non-blocking and
// close-on-exec from birth, and never shared with another descriptor.
#pragma once

#include <unistd.h>

#include <asio.hpp>

#include "toolbox/error.h"

namespace toolbox::detail {

// asio keeps a socket's non-blocking mode and whether its descriptor may be a duplicate in a
// protected member. Telling it both facts saves an ioctl(FIONBIO) before the first operation and
// an epoll_ctl(DEL) before close.
template <class Socket>
struct FreshSocketAccess : Socket {
  static void Mark(Socket& s) {
    auto member = &FreshSocketAccess::impl_;
    auto& state = (s.*member).get_implementation().state_;
    state = static_cast<asio::detail::socket_ops::state_type>(
        (state | asio::detail::socket_ops::internal_non_blocking) &
        ~asio::detail::socket_ops::possible_dup);
  }
};

// Hands the descriptor to socket (which must not be open); on failure the descriptor is closed.
template <class Socket, class Protocol>
Error AdoptFresh(Socket& socket, const Protocol& protocol, int fd) {
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec);
  }
  FreshSocketAccess<Socket>::Mark(socket);
  return {};
}

}  // namespace toolbox::detail
