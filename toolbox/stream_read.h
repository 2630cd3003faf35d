// A receive buffer for TCP reads that tells asio's reactor when the socket has been emptied.
//
// asio tries every read at once before waiting for the reactor, and it stops trying only after
// the end of the stream; on a connection that trades small messages nearly every such try fails
// (one wasted recv per wait). With TCP_INQ on the socket (SetReceiveQueueHint) the kernel says,
// with every read, how many bytes are still queued, counting a queued end of stream as one. A
// read through StreamReadBuffer that leaves nothing queued reports "exhausted", and the reactor
// skips the next try until epoll reports new data (anything that arrives later raises a new
// edge). A short read alone does not show that: data and the end of the stream arrive in one
// batch and give one edge.
#pragma once

#include <asio.hpp>
#include <cstddef>

namespace toolbox::detail {

struct StreamReadBuffer : asio::mutable_buffer {
  StreamReadBuffer(void* data, std::size_t size) : asio::mutable_buffer(data, size) {}
};

// Asks the kernel to report the queued bytes with every read of the TCP socket fd (inherited by
// the sockets a listener accepts). Without it reads keep asio's default.
bool SetReceiveQueueHint(int fd);

}  // namespace toolbox::detail

// The hook lives in asio's reactor internals, which differ between releases; elsewhere the
// buffer is an ordinary one and reads simply keep asio's default.
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "toolbox/reactor_receive.h"

namespace asio::detail {

template <>
class reactive_socket_recv_op_base<toolbox::detail::StreamReadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const asio::error_code& success_ec, socket_type socket,
                               socket_ops::state_type /*state*/,
                               const toolbox::detail::StreamReadBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec iov{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = toolbox::detail::ReceiveRetrying(
        [&] { return ::recvmsg(o->socket_, &m, o->flags_ | MSG_DONTWAIT); });
    if (n < 0) return toolbox::detail::ReceiveFailed(o);
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0 && o->buffer_.size() > 0) {
      o->ec_ = asio::error::eof;
      return done_and_exhausted;
    }
    o->ec_ = asio::error_code();
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int queued;
        std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
        return queued == 0 ? done_and_exhausted : done;
      }
    }
    return done;
  }

 private:
  socket_type socket_;
  asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace asio::detail

#endif
