// Connections with Go-style semantics for TCP streams and UDP sockets alike: absolute read and
// write deadlines, close that wakes the other task, keep-alive, local and remote addresses.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "toolbox/bytes.h"
#include "toolbox/datagram_read.h"
#include "toolbox/error.h"

namespace toolbox {

// Completion token that returns errors as values: auto [ec, n] = co_await op(..., kTuple);
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The deadline that many seconds from now.
inline TimePoint DeadlineIn(int64_t seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Text of an endpoint as host:port, the host in brackets for IPv6 ("[::1]:53").
std::string EndpointText(const asio::ip::tcp::endpoint& ep);
std::string EndpointText(const asio::ip::udp::endpoint& ep);

namespace detail {

// State shared by a connection and its deadline timer; all of it is touched on the socket's
// executor (a strand) only.
template <class Protocol>
struct ConnState : std::enable_shared_from_this<ConnState<Protocol>> {
  using Socket = typename Protocol::socket;
  explicit ConnState(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  Socket socket;
  asio::steady_timer timer;
  TimePoint read_deadline{};   // zero: none
  TimePoint write_deadline{};  // zero: none
  TimePoint armed_at{};
  uint64_t generation = 0;
  bool timer_waiting = false;
  bool closed = false;
  // Set by the first Close from any thread: relays close each side from several places, and
  // only the first needs the trip to the socket's executor.
  std::atomic<bool> close_requested{false};
  int keepalive = 0;  // seconds already in force on the socket; 0: not set here

  // TCP reading. A wait for readability reads into the stash, so the wait itself costs no
  // epoll_ctl and the bytes are ready for the next read; drained says the last read found the
  // socket empty, so the next read waits instead of trying a receive that would fail.
  static constexpr size_t kStash = 512;
  uint16_t stash_begin = 0;
  uint16_t stash_end = 0;
  bool stash_eof = false;
  bool drained = true;  // a fresh socket is read through the reactor first
  std::array<uint8_t, kStash> stash;

  // UDP reading: the second datagram of a receive that took two (made at the first read).
  std::unique_ptr<DatagramStash> datagram;

  bool ReadExpired() const { return read_deadline != TimePoint{} && read_deadline <= Clock::now(); }
  bool WriteExpired() const {
    return write_deadline != TimePoint{} && write_deadline <= Clock::now();
  }
  // Why an operation of one direction must not go on: the connection is closed (ErrClosed) or
  // that direction's deadline has passed (ErrTimeout); no error while it may.
  Error Stopped(bool read) const;
  void SetDeadlines(TimePoint r, TimePoint w, bool set_read, bool set_write);
  void Arm();
  void OnTimer();
  Error Close();
};

}  // namespace detail

// A TCP stream or UDP socket. Not copyable; movable. Every operation must run on the socket's
// executor (give each connection a strand and run its tasks there); Close and the deadline
// setters may be called from anywhere. The destructor closes the socket.
template <class Protocol>
class Conn {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

  Conn() = default;
  explicit Conn(Socket socket);
  // A socket that already carries keep-alive settings (inherited from its listener).
  Conn(Socket socket, int keepalive);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn() { Close(); }

  bool IsOpen() const { return state_ && !state_->closed; }
  Socket& socket() { return state_->socket; }
  auto get_executor() { return state_->socket.get_executor(); }

  // Reads at least one byte. The end of the stream is ErrEOF.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // TCP only: takes what has already arrived, without waiting; 0 bytes means nothing yet.
  // The end of the stream is ErrEOF.
  Result<size_t> TryRead(std::span<uint8_t> buf);
  // Waits until a read would not block (data, end of stream or error), under the read deadline.
  // With TryRead it lets a reader hold no buffer while the connection is idle. TCP only: up to
  // 512 bytes that arrive are taken into the connection's own small buffer, where the next read
  // finds them.
  asio::awaitable<Error> WaitReadable();
  // TCP only: WaitReadable for at most d; false when d passed first. It asks the socket once
  // before waiting, even when the reactor has not seen it readable, so with d of zero it tells
  // whether anything has arrived.
  asio::awaitable<bool> WaitReadableFor(Clock::duration d);
  // Waits until a write would not block or the socket has failed (as when a connect in progress
  // ends), under the write deadline.
  asio::awaitable<Error> WaitWritable();
  // TCP only: bytes taken by WaitReadable and not read yet.
  size_t Buffered() const { return state_ ? state_->stash_end - state_->stash_begin : 0; }
  // Reads exactly buf.size() bytes; a short stream is ErrEOF.
  asio::awaitable<Error> ReadFull(std::span<uint8_t> buf);
  // Writes every byte (for UDP: one datagram on a connected socket).
  asio::awaitable<Error> Write(std::span<const uint8_t> buf);
  // Writes every byte of the buffers with gathered sends.
  asio::awaitable<Error> WriteV(std::span<const asio::const_buffer> bufs);

  // UDP only: receive one datagram and its sender; send one datagram.
  asio::awaitable<Result<size_t>> ReadFrom(std::span<uint8_t> buf, Endpoint& from);
  asio::awaitable<Error> WriteTo(std::span<const uint8_t> buf, const Endpoint& to);
  // UDP only: a non-blocking send that is safe to call from any thread while another task
  // reads the socket; a full send buffer drops the datagram, as the network may.
  Error SendToNow(std::span<const uint8_t> buf, const Endpoint& to);
  // UDP only: SendToNow to the peer a connected socket has; the kernel then reuses the route
  // it keeps for the socket instead of looking one up for every datagram.
  Error SendNow(std::span<const uint8_t> buf);

  // Absolute deadlines; TimePoint{} clears. A passed deadline fails pending and later I/O of
  // that direction with ErrTimeout until a new deadline is set.
  void SetDeadline(TimePoint t) { Set(t, t, true, true); }
  void SetReadDeadline(TimePoint t) { Set(t, {}, true, false); }
  void SetWriteDeadline(TimePoint t) { Set({}, t, false, true); }

  // TCP only: keep-alive idle time and probe interval in seconds (probing itself stays off).
  Error SetKeepAlive(int seconds);
  // TCP only: half-close the sending side.
  Error CloseWrite();

  // Closes the socket; pending operations of other tasks fail at once. Safe to call twice.
  Error Close();

  Result<Endpoint> LocalEndpoint() const;
  Result<Endpoint> RemoteEndpoint() const;
  std::string LocalAddr() const;   // host:port, empty on failure
  std::string RemoteAddr() const;  // host:port, empty on failure

 private:
  void Set(TimePoint r, TimePoint w, bool set_read, bool set_write);
  Error SendDatagramNow(std::span<const uint8_t> buf, const Endpoint* to);
  std::shared_ptr<detail::ConnState<Protocol>> state_;
};

using TcpConn = Conn<asio::ip::tcp>;
using UdpConn = Conn<asio::ip::udp>;

extern template class Conn<asio::ip::tcp>;
extern template class Conn<asio::ip::udp>;

}  // namespace toolbox
