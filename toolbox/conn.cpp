// Connections with deadlines. One timer per connection serves both deadlines; it is armed lazily
// at the earliest future deadline and, when a deadline is pushed forward, fires early and re-arms,
// so renewing a deadline before every read costs no timer operation.
#include "toolbox/conn.h"

#include "toolbox/address.h"
#include "toolbox/stream_read.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace toolbox {

namespace {

template <class Endpoint>
std::string Text(const Endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) return IPv4Text(addr.to_v4().to_bytes(), ep.port());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool Cancelled(asio::cancellation_state cs) { return cs.cancelled() != asio::cancellation_type::none; }

constexpr size_t kMaxIov = 64;

Error Errno() { return Error(std::error_code(errno, std::system_category())); }

// One gathered send that never waits, as sendmsg returns it. Kept out of the coroutines: every
// local of a coroutine lives in its frame, and a frame holding the vector array would be too
// large for asio's frame recycling, costing an allocation per write.
ssize_t SendNow(int fd, std::span<const asio::const_buffer> bufs) {
  iovec iov[kMaxIov];
  for (size_t i = 0; i < bufs.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = bufs.size();
  return ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// One receive that never waits: {0, no error} when nothing has arrived.
Result<size_t> ReceiveNow(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, buf.empty() ? Error{} : ErrEOF()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, Errno()};
  }
}

// Records n > 0 bytes just received into the empty stash.
template <class P>
void StashReceived(detail::ConnState<P>& s, size_t n) {
  s.stash_begin = 0;
  s.stash_end = static_cast<uint16_t>(n);
  s.drained = n < s.stash.size();
}

// Moves stashed bytes into buf; returns how many.
template <class P>
size_t TakeStash(detail::ConnState<P>& s, std::span<uint8_t> buf) {
  size_t n = std::min<size_t>(buf.size(), s.stash_end - s.stash_begin);
  std::memcpy(buf.data(), s.stash.data() + s.stash_begin, n);
  s.stash_begin = static_cast<uint16_t>(s.stash_begin + n);
  if (s.stash_begin == s.stash_end) s.stash_begin = s.stash_end = 0;
  return n;
}

// One asynchronous receive; on TCP the kernel's hint tells the reactor when it emptied the socket.
template <class Socket>
auto AsyncReceive(Socket& socket, std::span<uint8_t> buf) {
  if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>) {
    return socket.async_receive(detail::StreamReadBuffer(buf.data(), buf.size()), kTuple);
  } else {
    return socket.async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
  }
}

// UDP: the connection's stash, able to take a datagram of up to size bytes while it holds none.
detail::DatagramStash& StashFor(std::unique_ptr<detail::DatagramStash>& d, size_t size) {
  if (!d) d = std::make_unique<detail::DatagramStash>();
#ifdef TOOLBOX_DATAGRAM_READ_HOOK
  if (!d->held && d->capacity < size) {
    d->data = std::make_unique_for_overwrite<uint8_t[]>(size);
    d->capacity = size;
  }
#endif
  return *d;
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& ep) { return Text(ep); }
std::string EndpointText(const asio::ip::udp::endpoint& ep) { return Text(ep); }

namespace detail {

bool SetReceiveQueueHint(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
}

template <class P>
Error ConnState<P>::Stopped(bool read) const {
  if (closed) return ErrClosed();
  if (read ? ReadExpired() : WriteExpired()) return ErrTimeout();
  return {};
}

template <class P>
void ConnState<P>::SetDeadlines(TimePoint r, TimePoint w, bool set_read, bool set_write) {
  if (closed) return;
  if (set_read) read_deadline = r;
  if (set_write) write_deadline = w;
  if ((set_read && ReadExpired()) || (set_write && WriteExpired())) {
    // Wake pending operations now; the direction whose deadline has not passed retries.
    asio::error_code ignored;
    socket.cancel(ignored);
  }
  if (read_deadline == TimePoint{} && write_deadline == TimePoint{} && timer_waiting) {
    // Nothing left to watch: drop the timer rather than let it fire for nothing.
    ++generation;
    timer_waiting = false;
    timer.cancel();
    return;
  }
  Arm();
}

template <class P>
void ConnState<P>::Arm() {
  TimePoint now = Clock::now();
  TimePoint next = TimePoint::max();
  if (read_deadline != TimePoint{} && read_deadline > now) next = std::min(next, read_deadline);
  if (write_deadline != TimePoint{} && write_deadline > now) next = std::min(next, write_deadline);
  if (next == TimePoint::max()) return;        // an armed timer finds nothing to do and stops
  if (timer_waiting && armed_at <= next) return;  // fires early, then re-arms
  timer.expires_at(next);
  armed_at = next;
  timer_waiting = true;
  uint64_t g = ++generation;
  timer.async_wait([self = this->shared_from_this(), g](const asio::error_code& ec) {
    if (g != self->generation) return;  // superseded by a later arming
    self->timer_waiting = false;
    if (ec || self->closed) return;
    self->OnTimer();
  });
}

template <class P>
void ConnState<P>::OnTimer() {
  if (ReadExpired() || WriteExpired()) {
    asio::error_code ignored;
    socket.cancel(ignored);
  }
  Arm();
}

template <class P>
Error ConnState<P>::Close() {
  if (closed) return {};
  closed = true;
  ++generation;
  timer.cancel();
  asio::error_code ec;
  socket.close(ec);
  return Error(ec);
}

template struct ConnState<asio::ip::tcp>;
template struct ConnState<asio::ip::udp>;

}  // namespace detail

template <class P>
Conn<P>::Conn(Socket socket)
    : state_(std::make_shared<detail::ConnState<P>>(std::move(socket))) {}

template <class P>
Conn<P>::Conn(Socket socket, int keepalive) : Conn(std::move(socket)) {
  state_->keepalive = keepalive;
}

template <class P>
Conn<P>& Conn<P>::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class P>
void Conn<P>::Set(TimePoint r, TimePoint w, bool set_read, bool set_write) {
  if (!state_) return;
  auto s = state_;
  asio::dispatch(s->socket.get_executor(),
                 [s, r, w, set_read, set_write] { s->SetDeadlines(r, w, set_read, set_write); });
}

template <class P>
Error Conn<P>::Close() {
  if (!state_ || state_->close_requested.exchange(true, std::memory_order_relaxed)) return {};
  auto s = state_;
  asio::dispatch(s->socket.get_executor(), [s] { s->Close(); });
  return {};
}

template <class P>
asio::awaitable<Result<size_t>> Conn<P>::Read(std::span<uint8_t> buf) {
  auto s = state_;
  if (!s) co_return Result<size_t>{0, ErrClosed()};
  constexpr bool tcp = std::is_same_v<P, asio::ip::tcp>;
  if constexpr (tcp) {
    if (!s->closed && !s->ReadExpired() && !buf.empty()) {
      if (s->stash_end > s->stash_begin) co_return Result<size_t>{TakeStash(*s, buf), {}};
      if (s->stash_eof) co_return Result<size_t>{0, ErrEOF()};
      if (buf.size() < s->stash.size()) {
        // Small reads (protocol headers read piece by piece) go through the stash, so one
        // receive serves several of them.
        if (!s->drained) {
          auto [n, err] = ReceiveNow(s->socket.native_handle(), s->stash);
          if (err) co_return Result<size_t>{0, err};
          s->drained = n < s->stash.size();
          s->stash_end = static_cast<uint16_t>(n);
        }
        if (s->stash_end == 0) {
          if (auto err = co_await WaitReadable()) co_return Result<size_t>{0, err};
          if (s->stash_end == 0) co_return Result<size_t>{0, ErrEOF()};
        }
        co_return Result<size_t>{TakeStash(*s, buf), {}};
      }
      // After a read that filled its buffer more is likely there: take it without a round
      // through the reactor.
      if (!s->drained) {
        auto r = ReceiveNow(s->socket.native_handle(), buf);
        if (r.err || r.value > 0) {
          s->drained = r.value < buf.size();
          co_return r;
        }
        s->drained = true;
      }
    }
  }
  if constexpr (!tcp) {
    Endpoint from;
    co_return co_await ReadFrom(buf, from);
  }
  for (;;) {
    if (Error end = s->Stopped(true)) co_return Result<size_t>{0, end};
    auto [ec, n] = co_await AsyncReceive(s->socket, buf);
    if (!ec) {
      if (n == 0 && buf.size() > 0 && tcp) co_return Result<size_t>{0, ErrEOF()};
      if constexpr (tcp) s->drained = n < buf.size();
      co_return Result<size_t>{n, {}};
    }
    if (ec == asio::error::eof) co_return Result<size_t>{0, ErrEOF()};
    if (ec == asio::error::operation_aborted) {
      if (Error end = s->Stopped(true)) co_return Result<size_t>{0, end};
      if (Cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return Result<size_t>{0, Error(ec)};
      }
      continue;  // woken for the other direction's deadline
    }
    if (s->closed) co_return Result<size_t>{0, ErrClosed()};
    co_return Result<size_t>{0, Error(ec)};
  }
}

template <class P>
Result<size_t> Conn<P>::TryRead(std::span<uint8_t> buf) {
  if constexpr (!std::is_same_v<P, asio::ip::tcp>) {
    return {0, Error(asio::error::operation_not_supported)};
  } else {
    if (!state_ || state_->closed) return {0, ErrClosed()};
    if (state_->ReadExpired()) return {0, ErrTimeout()};
    auto& s = *state_;
    size_t got = TakeStash(s, buf);
    if (got == buf.size()) return {got, {}};
    if (s.stash_eof) return {got, got > 0 ? Error{} : ErrEOF()};
    // A drained socket is read again only after the reactor saw it become readable.
    if (s.drained) return {got, {}};
    auto rest = buf.subspan(got);
    auto [n, err] = ReceiveNow(s.socket.native_handle(), rest);
    if (err) {
      if (got == 0) return {0, err};
      if (err == ErrEOF()) s.stash_eof = true;
      return {got, {}};  // a failure shows at the next read
    }
    s.drained = n < rest.size();
    return {got + n, {}};
  }
}

template <class P>
asio::awaitable<Error> Conn<P>::WaitReadable() {
  auto s = state_;
  if (!s) co_return ErrClosed();
  if constexpr (!std::is_same_v<P, asio::ip::tcp>) {
    co_return Error(asio::error::operation_not_supported);
  } else {
    if (s->stash_end > s->stash_begin || s->stash_eof) co_return Error{};
    for (;;) {
      if (Error end = s->Stopped(true)) co_return end;
      // A receive rather than a bare wait: asio re-arms epoll (an epoll_ctl) for every bare
      // wait, while a receive is tried at once only when the socket may hold data.
      auto [ec, n] = co_await AsyncReceive(s->socket, s->stash);
      if (!ec) {
        if (n == 0) {
          s->stash_eof = true;
        } else {
          StashReceived(*s, n);
        }
        co_return Error{};
      }
      if (ec == asio::error::eof) {
        s->stash_eof = true;
        co_return Error{};
      }
      if (ec == asio::error::operation_aborted) {
        if (Error end = s->Stopped(true)) co_return end;
        if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(ec);
        continue;  // woken for the other direction's deadline
      }
      if (s->closed) co_return ErrClosed();
      co_return Error(ec);
    }
  }
}

template <class P>
asio::awaitable<bool> Conn<P>::WaitReadableFor(Clock::duration d) {
  auto s = state_;
  if constexpr (std::is_same_v<P, asio::ip::tcp>) {
    // Whatever ends the wait early (closing, the read deadline) is the next read's to report.
    if (!s || s->Stopped(true) || s->stash_end > s->stash_begin || s->stash_eof) co_return true;
    auto [n, err] = ReceiveNow(s->socket.native_handle(), s->stash);
    if (err == ErrEOF()) s->stash_eof = true;
    if (err) co_return true;
    if (n > 0) {
      StashReceived(*s, n);
      co_return true;
    }
    s->drained = true;
    if (d <= Clock::duration::zero()) co_return false;
    // The wait borrows the read deadline when it ends sooner, and gives it back.
    const TimePoint kept = s->read_deadline;
    const TimePoint until = Clock::now() + d;
    const bool borrowed = kept == TimePoint{} || until < kept;
    if (borrowed) s->SetDeadlines(until, {}, true, false);
    Error err2 = co_await WaitReadable();
    if (!borrowed) co_return true;
    if (!s->closed) s->SetDeadlines(kept, {}, true, false);
    co_return !(err2 == ErrTimeout() && !s->ReadExpired());
  } else {
    co_return true;
  }
}

template <class P>
asio::awaitable<Error> Conn<P>::WaitWritable() {
  auto s = state_;
  if (!s) co_return ErrClosed();
  for (;;) {
    if (Error end = s->Stopped(false)) co_return end;
    auto [ec] = co_await s->socket.async_wait(Socket::wait_write, kTuple);
    if (!ec) co_return Error{};
    if (ec == asio::error::operation_aborted) {
      if (Error end = s->Stopped(false)) co_return end;
      if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(ec);
      continue;  // woken for the other direction's deadline
    }
    if (s->closed) co_return ErrClosed();
    co_return Error(ec);
  }
}

template <class P>
asio::awaitable<Error> Conn<P>::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = co_await Read(buf.subspan(got));
    if (err) co_return err;
    got += n;
  }
  co_return Error{};
}

template <class P>
asio::awaitable<Error> Conn<P>::WriteV(std::span<const asio::const_buffer> bufs) {
  auto s = state_;
  if (!s) co_return ErrClosed();
  constexpr bool udp = std::is_same_v<P, asio::ip::udp>;
  // Most writes fit in the send buffer: one sendmsg then, without an operation through the
  // reactor and a round through the scheduler. An empty datagram is still a datagram.
  size_t sent = 0;
  size_t total = 0;
  for (auto& b : bufs) total += b.size();
  if ((total > 0 || udp) && bufs.size() <= kMaxIov && !s->closed && !s->WriteExpired()) {
    ssize_t n = toolbox::SendNow(s->socket.native_handle(), bufs);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return Errno();
    if (n >= 0 && (udp || static_cast<size_t>(n) == total)) co_return Error{};
    sent = static_cast<size_t>(std::max<ssize_t>(n, 0));
  }
  // The rest goes through the reactor, on a copy of the buffer list that partial sends advance.
  std::vector<asio::const_buffer> left(bufs.begin(), bufs.end());
  size_t first = 0;
  auto advance = [&](size_t n) {
    while (first < left.size() && (n > 0 || left[first].size() == 0)) {
      size_t take = std::min(n, left[first].size());
      left[first] += take;
      n -= take;
      if (left[first].size() == 0) ++first;
    }
  };
  advance(sent);
  if constexpr (udp) {
    if (first == left.size()) left.emplace_back();
  }
  while (first < left.size()) {
    if (Error end = s->Stopped(false)) co_return end;
    auto view = std::span<const asio::const_buffer>(left).subspan(first);
    auto [ec, n] = co_await s->socket.async_send(view, kTuple);
    if (ec == asio::error::operation_aborted) {
      if (Error end = s->Stopped(false)) co_return end;
      if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(ec);
    } else if (ec) {
      if (s->closed) co_return ErrClosed();
      co_return Error(ec);
    }
    if constexpr (udp) {
      if (!ec) co_return Error{};
    }
    advance(n);
  }
  co_return Error{};
}

template <class P>
asio::awaitable<Error> Conn<P>::Write(std::span<const uint8_t> buf) {
  asio::const_buffer one(buf.data(), buf.size());
  co_return co_await WriteV(std::span<const asio::const_buffer>(&one, 1));
}

template <class P>
asio::awaitable<Result<size_t>> Conn<P>::ReadFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto s = state_;
  if (!s) co_return Result<size_t>{0, ErrClosed()};
  if constexpr (std::is_same_v<P, asio::ip::udp>) {
    for (;;) {
      if (Error end = s->Stopped(true)) co_return Result<size_t>{0, end};
      detail::DatagramStash& stash = StashFor(s->datagram, buf.size());
      if (stash.held) {
        size_t n = std::min(stash.size, buf.size());  // a short buffer truncates, as recv does
        std::memcpy(buf.data(), stash.data.get(), n);
        from = stash.from;
        stash.held = false;
        co_return Result<size_t>{n, {}};
      }
      auto [ec, n] = co_await s->socket.async_receive_from(
          detail::DatagramReadBuffer(buf.data(), buf.size(), &stash), from, kTuple);
      if (!ec) co_return Result<size_t>{n, {}};
      if (ec == asio::error::operation_aborted) {
        if (Error end = s->Stopped(true)) co_return Result<size_t>{0, end};
        if (Cancelled(co_await asio::this_coro::cancellation_state)) {
          co_return Result<size_t>{0, Error(ec)};
        }
        continue;
      }
      if (s->closed) co_return Result<size_t>{0, ErrClosed()};
      co_return Result<size_t>{0, Error(ec)};
    }
  } else {
    co_return Result<size_t>{0, Error(asio::error::operation_not_supported)};
  }
}

template <class P>
asio::awaitable<Error> Conn<P>::WriteTo(std::span<const uint8_t> buf, const Endpoint& to) {
  auto s = state_;
  if (!s) co_return ErrClosed();
  if constexpr (std::is_same_v<P, asio::ip::udp>) {
    for (;;) {
      if (Error end = s->Stopped(false)) co_return end;
      auto [ec, n] = co_await s->socket.async_send_to(asio::buffer(buf.data(), buf.size()), to,
                                                      kTuple);
      (void)n;
      if (!ec) co_return Error{};
      if (ec == asio::error::operation_aborted) {
        if (Error end = s->Stopped(false)) co_return end;
        if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return Error(ec);
        continue;
      }
      co_return Error(ec);
    }
  } else {
    co_return Error(asio::error::operation_not_supported);
  }
}

template <class P>
Error Conn<P>::SendToNow(std::span<const uint8_t> buf, const Endpoint& to) {
  return SendDatagramNow(buf, &to);
}

template <class P>
Error Conn<P>::SendNow(std::span<const uint8_t> buf) {
  return SendDatagramNow(buf, nullptr);
}

template <class P>
Error Conn<P>::SendDatagramNow(std::span<const uint8_t> buf, const Endpoint* to) {
  if (!state_) return ErrClosed();
  if constexpr (std::is_same_v<P, asio::ip::udp>) {
    int fd = state_->socket.native_handle();
    if (fd < 0) return ErrClosed();
    for (;;) {
      ssize_t n = ::sendto(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           to ? reinterpret_cast<const sockaddr*>(to->data()) : nullptr,
                           to ? static_cast<socklen_t>(to->size()) : 0);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return Errno();
    }
  } else {
    return Error(asio::error::operation_not_supported);
  }
}

template <class P>
Error Conn<P>::SetKeepAlive(int seconds) {
  if (!state_) return ErrClosed();
  if constexpr (std::is_same_v<P, asio::ip::tcp>) {
    if (seconds == state_->keepalive) return {};  // inherited from the listener
    int fd = state_->socket.native_handle();
    int v = seconds;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v) != 0) {
      return Errno();
    }
    state_->keepalive = seconds;
  }
  return {};
}

template <class P>
Error Conn<P>::CloseWrite() {
  if (!state_) return ErrClosed();
  asio::error_code ec;
  if constexpr (std::is_same_v<P, asio::ip::tcp>) {
    state_->socket.shutdown(asio::socket_base::shutdown_send, ec);
  }
  return Error(ec);
}

template <class P>
Result<typename P::endpoint> Conn<P>::LocalEndpoint() const {
  if (!state_) return {{}, ErrClosed()};
  asio::error_code ec;
  auto ep = state_->socket.local_endpoint(ec);
  return {ep, Error(ec)};
}

template <class P>
Result<typename P::endpoint> Conn<P>::RemoteEndpoint() const {
  if (!state_) return {{}, ErrClosed()};
  asio::error_code ec;
  auto ep = state_->socket.remote_endpoint(ec);
  return {ep, Error(ec)};
}

template <class P>
std::string Conn<P>::LocalAddr() const {
  auto [ep, err] = LocalEndpoint();
  return err ? std::string() : Text(ep);
}

template <class P>
std::string Conn<P>::RemoteAddr() const {
  auto [ep, err] = RemoteEndpoint();
  return err ? std::string() : Text(ep);
}

template class Conn<asio::ip::tcp>;
template class Conn<asio::ip::udp>;

}  // namespace toolbox
