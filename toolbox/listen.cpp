// Listeners and the accept loop.
#include "toolbox/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "toolbox/address.h"
#include "toolbox/fresh_socket.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stream_read.h"

namespace toolbox {

namespace {

// Three cases. With a port, a passive lookup runs and gives the first answer, unless an IPv4
// answer exists. With a port but no host, "::" is looked up only to turn the port text into a
// number. Without a port, the port stays 0; the host is parsed as a literal address, and if that
// fails it is looked up with service "0" and its first address is used.
template <class Protocol>
Result<typename Protocol::endpoint> Resolve(const std::string& address) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return {{}, err};
  asio::error_code ec;
  uint16_t port = 0;
  if (!hp.port.empty()) {
    typename Protocol::resolver resolver(Io());
    auto results = resolver.resolve(hp.host.empty() ? "::" : hp.host, hp.port,
                                    asio::ip::resolver_base::passive, ec);
    if (ec) return {{}, Error::New("lookup " + address + ": " + ec.message())};
    // The lookup only supplies the port number here, so ":1080" gives the IPv6 wildcard with port
    // 1080, which the listeners open dual-stack.
    if (hp.host.empty())
      return {{asio::ip::address_v6::any(), results.begin()->endpoint().port()}, {}};
    // Prefer an IPv4 answer, as the system's own tools do.
    typename Protocol::endpoint chosen = results.begin()->endpoint();
    for (auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        chosen = r.endpoint();
        break;
      }
    }
    return {chosen, {}};
  }
  // An empty port means port 0 (any).
  asio::ip::address addr = asio::ip::address_v6::any();
  if (!hp.host.empty()) {
    addr = asio::ip::make_address(hp.host, ec);
    if (ec) {
      typename Protocol::resolver resolver(Io());
      auto results = resolver.resolve(hp.host, "0", ec);
      if (ec) return {{}, Error::New("lookup " + hp.host + ": " + ec.message())};
      addr = results.begin()->endpoint().address();
    }
  }
  return {{addr, port}, {}};
}

// Errors of one connection that failed before it was accepted; the listener is fine.
bool ConnectionGone(int e) {
  // These errnos belong to the one pending connection, so AcceptLoop skips it and keeps the
  // acceptor open.
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Only system-category errors for exhausted descriptors, buffers or memory, or EPERM, count here;
// AcceptLoop retries them after a growing pause instead of closing the listener.
bool Transient(const asio::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      return ec.category() == asio::system_category();
    default:
      return false;
  }
}

asio::awaitable<Error> AcceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                  std::function<asio::awaitable<void>(TcpConn)> serve,
                                  int keepalive);

}  // namespace

Result<asio::ip::tcp::endpoint> ResolveTCPAddr(const std::string& address) {
  return Resolve<asio::ip::tcp>(address);
}

Result<asio::ip::udp::endpoint> ResolveUDPAddr(const std::string& address) {
  return Resolve<asio::ip::udp>(address);
}

Result<TcpListener> TcpListener::Listen(const asio::ip::tcp::endpoint& ep, int keepalive,
                                        FirstWord first) {
  asio::ip::tcp::acceptor acceptor(LocalExecutor());
  asio::error_code ec;
  std::string where = EndpointText(ep);
  // fail reads ec when it is called, so ec must hold the failing call's error first; for example
  // "listen tcp [::]:1080: bind: Address already in use".
  auto fail = [&](const char* op) {
    return Result<TcpListener>{
        {}, Error::New(std::string("listen tcp ") + where + ": " + op + ": " + ec.message())};
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt");
  detail::SetReceiveQueueHint(acceptor.native_handle());  // accepted sockets inherit it
  // The one value is used both as the idle time and as the probe interval: with keepalive = 30,
  // the first probe follows 30 idle seconds and later probes come every 30 seconds.
  if (keepalive > 0) {
    int fd = acceptor.native_handle();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive, sizeof keepalive) != 0) {
      // ::setsockopt reports failure only through errno, so errno is copied into ec for fail's
      // message.
      ec = asio::error_code(errno, asio::error::get_system_category());
      return fail("setsockopt");
    }
  }
  if (first == FirstWord::kClient) {
    // In seconds, which the kernel rounds to one retransmitted SYN-ACK: the longest a silent
    // client waits to be accepted.
    int defer = 1;
    if (::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer,
                     sizeof defer) != 0) {
      ec = asio::error_code(errno, asio::error::get_system_category());
      return fail("setsockopt");
    }
  }
  // The acceptor goes into a shared_ptr so that Close's dispatched handler and the spawned
  // AcceptLoop each keep it alive, even after this TcpListener is gone.
  TcpListener listener;
  listener.keepalive_ = keepalive;
  listener.acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor));
  return {std::move(listener), {}};
}

// The close runs on the acceptor's executor, in order with AcceptLoop's wait. The pending wait
// then ends with an error that fail reports as ErrClosed. A listener without an acceptor returns
// success and does nothing.
Error TcpListener::Close() {
  if (!acceptor_) return {};
  auto a = acceptor_;
  asio::dispatch(a->get_executor(), [a] {
    asio::error_code ignored;
    a->close(ignored);
  });
  return {};
}

// Gives a default endpoint when there is no acceptor or when the query fails; the error itself is
// dropped.
asio::ip::tcp::endpoint TcpListener::LocalEndpoint() const {
  asio::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : asio::ip::tcp::endpoint{};
}

asio::awaitable<Error> TcpListener::Serve(std::function<asio::awaitable<void>(TcpConn)> serve) {
  // A listener that never opened returns ErrClosed at once instead of spawning a loop.
  if (!acceptor_) co_return ErrClosed();
  // The loop runs on the acceptor's strand so Close never races an accept.
  co_return co_await asio::co_spawn(acceptor_->get_executor(),
                                    AcceptLoop(acceptor_, std::move(serve), keepalive_),
                                    asio::use_awaitable);
}

// The same dual-stack rule as Listen, with no reuse option and no listen step.
Result<UdpConn> ListenUDP(const asio::ip::udp::endpoint& ep) {
  asio::ip::udp::socket socket(LocalExecutor());
  asio::error_code ec;
  std::string where = EndpointText(ep);
  auto fail = [&](const char* op) {
    return Result<UdpConn>{UdpConn(), Error::New(std::string("listen udp ") + where + ": " + op +
                                                 ": " + ec.message())};
  };
  socket.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    socket.set_option(asio::ip::v6_only(false), ec);
  }
  socket.bind(ep, ec);
  if (ec) return fail("bind");
  return {UdpConn(std::move(socket)), {}};
}

namespace {

// Runs task, keeping hold until it ends.
asio::awaitable<void> Held(asio::awaitable<void> task, std::shared_ptr<void> hold) {
  // hold is released only after the connection's task finishes, so whatever PlaceConnection gave
  // it stays alive that long.
  co_await std::move(task);
  hold.reset();
}

asio::awaitable<Error> AcceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                  std::function<asio::awaitable<void>(TcpConn)> serve,
                                  int keepalive) {
  auto& acceptor = *listener;
  asio::error_code ec;
  // The bound endpoint's protocol (v4 or v6) is needed to assign each accepted descriptor to a
  // socket.
  auto protocol = acceptor.local_endpoint(ec).protocol();
  // The back-off after transient errors doubles from 5 ms up to a 1000 ms cap (5, 10, 20, … 640,
  // 1000). It resets after each successful accept.
  auto pause = std::chrono::milliseconds(5);
  // fail always closes the acceptor. If the acceptor was already closed, or the wait was aborted
  // or lost its descriptor, the result is ErrClosed; otherwise the loop returns the real error.
  auto fail = [&](asio::error_code err) -> Error {
    asio::error_code ignored;
    bool was_open = acceptor.is_open();
    acceptor.close(ignored);
    if (!was_open || err == asio::error::operation_aborted || err == asio::error::bad_descriptor) {
      return ErrClosed();
    }
    return Error(err);
  };
  for (;;) {
    // One connection per wake-up: accepting until the queue is empty would cost a failing
    // accept per wake-up, and a connection still queued wakes the loop again at once.
    auto [wec] = co_await acceptor.async_wait(asio::socket_base::wait_read, kTuple);
    if (wec) co_return fail(wec);
    // accept4 makes the socket non-blocking and close-on-exec in the same call.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // EAGAIN means the wake-up found no connection, for example because the queued one failed.
      // EINTR and errors of the connection itself just go back to waiting.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || ConnectionGone(e)) continue;
      asio::error_code aec(e, asio::error::get_system_category());
      if (Transient(aec)) {
        Log("accept: " + aec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
        co_await Sleep(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      co_return fail(aec);
    }
    pause = std::chrono::milliseconds(5);
    // Each connection lives on one I/O thread for its whole life.
    auto placed = PlaceConnection();
    asio::ip::tcp::socket socket(placed.executor);
    // AdoptFresh closes fd when it fails, so skipping the connection leaks no descriptor.
    if (auto err = detail::AdoptFresh(socket, protocol, fd)) {
      Log("accept: " + err.Message());
      continue;
    }
    auto task = serve(TcpConn(std::move(socket), keepalive));
    // The serve task is created here but runs on the placed executor, wrapped in Held so the
    // placement outlives it.
    Spawn(placed.executor, Held(std::move(task), std::move(placed.hold)));
  }
}

}  // namespace

}  // namespace toolbox
