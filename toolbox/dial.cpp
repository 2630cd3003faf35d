// Outgoing connections with a time limit.
#include "toolbox/dial.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "toolbox/address.h"

namespace toolbox {

namespace {

using namespace asio::experimental::awaitable_operators;

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// Resolves host:port; an IP literal skips the resolver.
template <class Protocol>
asio::awaitable<Result<Endpoints<Protocol>>> Lookup(const std::string& address,
                                                    TimePoint deadline) {
  auto [hp, err] = SplitHostPort(address);
  if (err) co_return Result<Endpoints<Protocol>>{{}, err};
  std::string host = hp.host.empty() ? "localhost" : hp.host;
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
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
  Endpoints<Protocol> out;
  // IPv4 answers first, as most hosts of this kind of tool are reached that way.
  for (auto& r : results)
    if (r.endpoint().address().is_v4()) out.push_back(r.endpoint());
  for (auto& r : results)
    if (!r.endpoint().address().is_v4()) out.push_back(r.endpoint());
  co_return Result<Endpoints<Protocol>>{std::move(out), {}};
}

}  // namespace

asio::awaitable<Result<TcpConn>> Dial::DialTCP(std::string address) {
  auto deadline = Clock::now() + Timeout;
  auto [eps, err] = co_await Lookup<asio::ip::tcp>(address, deadline);
  if (err) co_return Result<TcpConn>{{}, err};
  auto ex = co_await asio::this_coro::executor;
  asio::error_code last = asio::error::host_not_found;
  for (auto& ep : eps) {
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, deadline);
    auto which = co_await (socket.async_connect(ep, kTuple) ||
                           timer.async_wait(kTuple));
    if (which.index() == 1) {
      co_return Result<TcpConn>{{}, Error::New("dial tcp " + address + ": i/o timeout")};
    }
    auto [ec] = std::get<0>(which);
    if (!ec) {
      asio::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return Result<TcpConn>{TcpConn(std::move(socket)), {}};
    }
    last = ec;
  }
  co_return Result<TcpConn>{{}, Error::New("dial tcp " + address + ": connect: " + last.message())};
}

asio::awaitable<Result<UdpConn>> Dial::DialUDP(std::string address) {
  auto deadline = Clock::now() + Timeout;
  auto [eps, err] = co_await Lookup<asio::ip::udp>(address, deadline);
  if (err) co_return Result<UdpConn>{{}, err};
  auto ex = co_await asio::this_coro::executor;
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
  static auto d = std::make_shared<Dial>(std::chrono::seconds(10));
  return d;
}

}  // namespace toolbox
