// A receive buffer for TCP reads that tells asio's reactor when the socket has been emptied.
//
// asio tries every read at once before waiting for the reactor, and it stops trying only after
// the end of the stream; on a connection that trades small messages nearly every such try fails
// (one wasted recv per wait). A TCP receive that returns fewer bytes than asked for has emptied
// the socket's queue, so reads through StreamReadBuffer report exactly that ("exhausted"), and
// the reactor skips the try until epoll reports new data.
#pragma once

#include <asio.hpp>

namespace toolbox::detail {

struct StreamReadBuffer : asio::mutable_buffer {
  StreamReadBuffer(void* data, std::size_t size) : asio::mutable_buffer(data, size) {}
};

}  // namespace toolbox::detail

// The hook lives in asio's reactor internals, which differ between releases; elsewhere the
// buffer is an ordinary one and reads simply keep asio's default.
#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL)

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
    const std::size_t size = o->buffer_.size();
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), size, o->flags_, true,
                                        o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // A short read or the end of the stream leaves nothing queued.
    if (o->ec_ == asio::error::eof || (!o->ec_ && o->bytes_transferred_ < size)) {
      return done_and_exhausted;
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
