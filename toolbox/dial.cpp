// Outgoing connections with a time limit.
#include "toolbox/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/address.h"
#include "toolbox/fresh_socket.h"
#include "toolbox/stream_read.h"

namespace toolbox {

namespace {

using namespace asio::experimental::awaitable_operators;

// Candidate endpoints, in the order the dialers try them.
template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// Resolves host:port; an IP literal skips the resolver.
template <class Protocol>
asio::awaitable<Result<Endpoints<Protocol>>> Lookup(const std::string& address,
                                                    TimePoint deadline) {
  auto [hp, err] = SplitHostPort(address);
  if (err) co_return Result<Endpoints<Protocol>>{{}, err};
  // An address with no host, such as ":8080", dials localhost.
  std::string host = hp.host.empty() ? "localhost" : hp.host;
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // The resolver is skipped only when the host parses as an IP and the port is all decimal digits
  // up to 65535; a named port such as "http", or "70000", falls through to the resolver.
  if (!ec) {
    char* end = nullptr;
    unsigned long port = std::strtoul(hp.port.c_str(), &end, 10);
    if (!hp.port.empty() && *end == '\0' && port <= 65535) {
      co_return Result<Endpoints<Protocol>>{
          {typename Protocol::endpoint(ip, static_cast<uint16_t>(port))}, {}};
    }
  }
  auto ex = co_await asio::this_coro::executor;
  typename Protocol::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // The lookup races a timer on the shared deadline; whichever finishes first wins, and index 1
  // means the timer won and the lookup is abandoned.
  auto which = co_await (
      resolver.async_resolve(host, hp.port, kTuple) ||
      timer.async_wait(kTuple));
  if (which.index() == 1) {
    co_return Result<Endpoints<Protocol>>{
        {}, Error::New("dial " + std::string(std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp") +
                       " " + address + ": i/o timeout")};
  }
  auto [rec, results] = std::get<0>(which);
  if (rec) {
    co_return Result<Endpoints<Protocol>>{
        {}, Error::New("dial " + std::string(std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp") +
                       " " + address + ": lookup " + host + ": " + rec.message())};
  }
  // IPv4 endpoints come before IPv6 ones, and each family keeps the resolver's order; for example,
  // answers v6a, v4a, v4b are tried as v4a, v4b, v6a.
  Endpoints<Protocol> out;
  // IPv4 answers first, as most hosts of this kind of tool are reached that way.
  for (auto& r : results)
    if (r.endpoint().address().is_v4()) out.push_back(r.endpoint());
  for (auto& r : results)
    if (!r.endpoint().address().is_v4()) out.push_back(r.endpoint());
  co_return Result<Endpoints<Protocol>>{std::move(out), {}};
}

// One connection attempt, finished or failed by the deadline (ErrTimeout). The socket is
// opened non-blocking and connected without asio's connect, which polls the socket once more
// after the reactor said it is writable.
asio::awaitable<Result<TcpConn>> Connect(const asio::any_io_executor& ex,
                                         const asio::ip::tcp::endpoint& ep, TimePoint deadline) {
  using R = Result<TcpConn>;
  // Reads errno when it is called, so it must run right after the failing call.
  auto sys = [] { return Error(std::error_code(errno, std::system_category())); };
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    IPPROTO_TCP);
  if (fd < 0) co_return R{{}, sys()};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  detail::SetReceiveQueueHint(fd);
  asio::ip::tcp::socket socket(ex);
  if (auto err = detail::AdoptFresh(socket, ep.protocol(), fd)) co_return R{{}, err};
  // A connect that completes at once returns without waiting for writability.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    co_return R{TcpConn(std::move(socket)), {}};
  }
  // EINPROGRESS and EINTR both leave the handshake running; any other errno fails this endpoint.
  if (errno != EINPROGRESS && errno != EINTR) co_return R{{}, sys()};
  TcpConn conn(std::move(socket));
  // The write deadline bounds WaitWritable, so a handshake that never finishes ends at the dial
  // deadline.
  conn.SetWriteDeadline(deadline);
  if (auto err = co_await conn.WaitWritable()) co_return R{{}, err};
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Writability only means the attempt ended; SO_ERROR tells whether it succeeded or why it
  // failed, for example a refused connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) co_return R{{}, sys()};
  if (soerr != 0) co_return R{{}, Error(std::error_code(soerr, std::system_category()))};
  // Resets the write deadline so that later writes on the returned connection do not inherit the
  // dial deadline.
  conn.SetWriteDeadline(TimePoint{});
  co_return R{std::move(conn), {}};
}

}  // namespace

asio::awaitable<Result<TcpConn>> Dial::DialTCP(std::string address) {
  // The lookup and every connect attempt share one deadline; with a 10 s Timeout, a 3 s lookup
  // leaves 7 s for all the attempts.
  auto deadline = Clock::now() + Timeout;
  auto [eps, err] = co_await Lookup<asio::ip::tcp>(address, deadline);
  if (err) co_return Result<TcpConn>{{}, err};
  auto ex = co_await asio::this_coro::executor;
  // Starts as host_not_found so that an empty endpoint list still reports an error.
  Error last = Error(asio::error::host_not_found);
  for (auto& ep : eps) {
    auto [conn, cerr] = co_await Connect(ex, ep, deadline);
    if (!cerr) co_return Result<TcpConn>{std::move(conn), {}};
    // A timeout ends the loop because the shared deadline has passed; other errors move on to the
    // next endpoint, and the last one is reported.
    if (cerr == ErrTimeout()) {
      co_return Result<TcpConn>{{}, Error::New("dial tcp " + address + ": i/o timeout")};
    }
    last = cerr;
  }
  co_return Result<TcpConn>{{}, Error::New("dial tcp " + address + ": connect: " + last.Message())};
}

asio::awaitable<Result<UdpConn>> Dial::DialUDP(std::string address) {
  auto deadline = Clock::now() + Timeout;
  auto [eps, err] = co_await Lookup<asio::ip::udp>(address, deadline);
  if (err) co_return Result<UdpConn>{{}, err};
  auto ex = co_await asio::this_coro::executor;
  // Connecting a UDP socket sends nothing, so only the lookup uses the deadline; the first
  // endpoint that opens and connects wins.
  asio::error_code ec = asio::error::host_not_found;
  for (auto& ep : eps) {
    asio::ip::udp::socket socket(ex);
    socket.open(ep.protocol(), ec);
    if (!ec) socket.connect(ep, ec);
    if (!ec) co_return Result<UdpConn>{UdpConn(std::move(socket)), {}};
  }
  co_return Result<UdpConn>{{}, Error::New("dial udp " + address + ": " + ec.message())};
}

std::shared_ptr<Dialer> DefaultDial() {
  // One Dial with a 10 s timeout, created on first use and shared by every caller.
  static auto d = std::make_shared<Dial>(std::chrono::seconds(10));
  return d;
}

}  // namespace toolbox
