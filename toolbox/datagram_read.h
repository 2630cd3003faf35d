// A receive buffer for UDP reads that tells asio's reactor when the socket has been emptied.
//
// asio tries every read at once before waiting for the reactor, so on a socket that trades one
// datagram at a time every other receive fails (one wasted recvfrom per datagram). A receive
// through DatagramReadBuffer asks the kernel for two datagrams: when only one comes back the
// queue was empty at that moment and the op reports "exhausted", so the reactor skips the next
// try until epoll reports new data (anything that arrives later raises a new edge); when two come
// back the second waits in the stash for the next read.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace toolbox::detail {

// A datagram taken ahead of its read.
struct DatagramStash {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  size_t size = 0;
  bool held = false;
  asio::ip::udp::endpoint from;
};

struct DatagramReadBuffer : asio::mutable_buffer {
  DatagramReadBuffer(void* data, std::size_t size, DatagramStash* stash)
      : asio::mutable_buffer(data, size), stash(stash) {}
  DatagramStash* stash;
};

}  // namespace toolbox::detail

// The hook lives in asio's reactor internals, which differ between releases; elsewhere the
// buffer is an ordinary one and reads keep asio's default (the stash is never filled).
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL)
#define TOOLBOX_DATAGRAM_READ_HOOK 1

#include <sys/socket.h>

#include "toolbox/reactor_receive.h"

namespace asio::detail {

template <>
class reactive_socket_recvfrom_op_base<toolbox::detail::DatagramReadBuffer, ip::udp::endpoint>
    : public reactor_op {
 public:
  reactive_socket_recvfrom_op_base(const asio::error_code& success_ec, socket_type socket,
                                   int /*protocol_type*/,
                                   const toolbox::detail::DatagramReadBuffer& buffer,
                                   ip::udp::endpoint& endpoint, socket_base::message_flags flags,
                                   func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recvfrom_op_base::do_perform, complete_func),
        socket_(socket),
        buffer_(buffer),
        sender_(endpoint),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recvfrom_op_base*>(base);
    toolbox::detail::DatagramStash& stash = *o->buffer_.stash;
    iovec iov[2] = {{o->buffer_.data(), o->buffer_.size()}, {stash.data.get(), stash.capacity}};
    mmsghdr msgs[2] = {};
    msgs[0].msg_hdr.msg_name = o->sender_.data();
    msgs[0].msg_hdr.msg_namelen = static_cast<socklen_t>(o->sender_.capacity());
    msgs[0].msg_hdr.msg_iov = &iov[0];
    msgs[0].msg_hdr.msg_iovlen = 1;
    msgs[1].msg_hdr.msg_name = stash.from.data();
    msgs[1].msg_hdr.msg_namelen = static_cast<socklen_t>(stash.from.capacity());
    msgs[1].msg_hdr.msg_iov = &iov[1];
    msgs[1].msg_hdr.msg_iovlen = 1;
    // Never overwrite a held datagram, nor take one where there is no room for it.
    const unsigned wanted = stash.held || !stash.data ? 1 : 2;
    int got = toolbox::detail::ReceiveRetrying(
        [&] { return ::recvmmsg(o->socket_, msgs, wanted, o->flags_ | MSG_DONTWAIT, nullptr); });
    if (got < 0) return toolbox::detail::ReceiveFailed(o);
    o->ec_ = asio::error_code();
    o->bytes_transferred_ = msgs[0].msg_len;
    o->sender_.resize(msgs[0].msg_hdr.msg_namelen);
    if (got == 2) {
      stash.size = msgs[1].msg_len;
      stash.from.resize(msgs[1].msg_hdr.msg_namelen);
      stash.held = true;
      return done;
    }
    // Fewer than asked for: the queue was empty when the kernel looked.
    return wanted == 2 ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  toolbox::detail::DatagramReadBuffer buffer_;
  ip::udp::endpoint& sender_;
  socket_base::message_flags flags_;
};

}  // namespace asio::detail

#endif
