// Relay: clear TCP and UDP forwarding from one local port to one remote address.
#include "fenro/relay.h"

#include <asio/experimental/concurrent_channel.hpp>

#include "fenro/splice.h"
#include "fenro/util.h"
#include "toolbox/dial.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

using toolbox::Bytes;
using toolbox::ByteView;
using toolbox::Result;
using toolbox::TcpConn;
using toolbox::UdpConn;

// No UDP datagram exceeds 65535 bytes, so each datagram fits in one read.
constexpr size_t kDatagramBuffer = 65536;

// Takes the datagram by value because the loop's buffer is reused for the next read. Errors from
// handle are only logged, so one bad datagram does not stop receiving.
asio::awaitable<void> HandleDatagram(
    std::function<asio::awaitable<Error>(asio::ip::udp::endpoint, Bytes)> handle,
    asio::ip::udp::endpoint from, Bytes data) {
  if (auto err = co_await handle(from, std::move(data))) toolbox::Log(err.Message());
}

asio::awaitable<Error> ReceiveLoop(
    std::shared_ptr<UdpConn> conn,
    std::function<asio::awaitable<Error>(asio::ip::udp::endpoint, Bytes)> handle, HandleNow now) {
  // One receive buffer for the loop; a task gets a copy of just its datagram.
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [n, err] = co_await conn->ReadFrom(buf, from);
    // A read error closes the socket and ends the loop with that error.
    if (err) {
      conn->Close();
      co_return err;
    }
    ByteView datagram(buf.data(), n);
    Error nerr;
    // The fast path runs inline while buf still holds the datagram; returning true consumes it,
    // and its error is only logged. Otherwise the bytes are copied and handled on a task of their
    // own, so the loop reads on without waiting.
    if (now && now(from, datagram, nerr)) {
      if (nerr) toolbox::Log(nerr.Message());
      continue;
    }
    toolbox::Spawn(toolbox::LocalExecutor(),
                   HandleDatagram(handle, from, Bytes(datagram.begin(), datagram.end())));
  }
}

}  // namespace

// System-category would-block and no-buffer errors count as a dropped datagram rather than a
// broken socket.
bool DroppedSend(const Error& err) {
  auto v = err.Code().value();
  return err.Code().category() == std::system_category() &&
         (v == EAGAIN || v == EWOULDBLOCK || v == ENOBUFS);
}

asio::awaitable<Error> ServeDatagrams(
    std::shared_ptr<UdpConn> conn,
    std::function<asio::awaitable<Error>(asio::ip::udp::endpoint, Bytes)> handle, HandleNow now) {
  // The socket lives on its own strand; the loop must run there.
  co_return co_await asio::co_spawn(conn->get_executor(),
                                    ReceiveLoop(conn, std::move(handle), std::move(now)),
                                    asio::use_awaitable);
}

toolbox::Result<std::shared_ptr<Relay>> NewRelay(const std::string& addr, const std::string& remote,
                                                 int tcpTimeout, int tcpDeadline,
                                                 int udpDeadline) {
  // Made with make_shared so the shared_from_this calls in its methods work. The local address,
  // then the remote one, are each resolved for TCP and UDP, and the first failure returns null
  // with its error.
  auto r = std::make_shared<Relay>();
  auto tcp = toolbox::ResolveTCPAddr(addr);
  if (tcp.err) return {nullptr, tcp.err};
  r->TCPAddr = tcp.value;
  auto udp = toolbox::ResolveUDPAddr(addr);
  if (udp.err) return {nullptr, udp.err};
  r->UDPAddr = udp.value;
  auto rtcp = toolbox::ResolveTCPAddr(remote);
  if (rtcp.err) return {nullptr, rtcp.err};
  r->RemoteTCPAddr = rtcp.value;
  auto rudp = toolbox::ResolveUDPAddr(remote);
  if (rudp.err) return {nullptr, rudp.err};
  r->RemoteUDPAddr = rudp.value;
  r->TCPTimeout = tcpTimeout;
  r->TCPDeadline = tcpDeadline;
  r->UDPDeadline = udpDeadline;
  return {r, {}};
}

asio::awaitable<Error> Relay::ListenAndServe() {
  // Holding self keeps the relay alive for as long as this coroutine and the two servers it
  // awaits.
  auto self = shared_from_this();
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto tcp = RunTCPServer();
  auto udp = RunUDPServer();
  Error err = co_await toolbox::FirstOf(std::move(tcp), std::move(udp), self);
  co_return err;
}

asio::awaitable<Error> Relay::RunTCPServer() {
  auto [listener, err] = toolbox::TcpListener::Listen(TCPAddr, TCPTimeout);
  if (err) co_return err;
  // Kept under mu_ so Shutdown and TCPListenAddr can see it. Before this point they find null and
  // do nothing.
  auto shared = std::make_shared<toolbox::TcpListener>(std::move(listener));
  {
    std::lock_guard lock(mu_);
    tcp_listen_ = shared;
  }
  auto self = shared_from_this();
  co_return co_await shared->Serve(
      [self](TcpConn c) -> asio::awaitable<void> { return self->ServeConn(std::move(c)); });
}

asio::awaitable<void> Relay::ServeConn(TcpConn c) {
  auto self = shared_from_this();  // the relay outlives every connection it serves
  // Counts this connection on the relay.tcp gauge for as long as the coroutine runs.
  toolbox::GaugeHold live(toolbox::GetGauge("relay.tcp"));
  if (auto err = ApplyTimeouts(c, TCPTimeout, TCPDeadline)) {
    toolbox::Log(err.Message());
    co_return;
  }
  if (auto err = co_await TCPHandle(c)) toolbox::Log(err.Message());
}

asio::awaitable<Error> Relay::TCPHandle(TcpConn& c) {
  auto [remote, err] = co_await Dial->DialTCP(toolbox::EndpointText(RemoteTCPAddr));
  if (err) co_return err;
  // The remote side gets the same keep-alive and deadline as the client side. Splice's outcome is
  // not treated as an error, so a finished relay returns none.
  if (auto terr = ApplyTimeouts(remote, TCPTimeout, TCPDeadline)) co_return terr;
  co_await Splice(c, remote);
  co_return Error{};
}

asio::awaitable<Error> Relay::RunUDPServer() {
  auto [conn, err] = toolbox::ListenUDP(UDPAddr);
  if (err) co_return err;
  auto shared = std::make_shared<UdpConn>(std::move(conn));
  {
    std::lock_guard lock(mu_);
    udp_conn_ = shared;
  }
  auto self = shared_from_this();
  co_return co_await ServeDatagrams(
      shared,
      [self](asio::ip::udp::endpoint from, Bytes data) -> asio::awaitable<Error> {
        return self->UDPHandle(from, std::move(data));
      },
      [self](const asio::ip::udp::endpoint& from, ByteView data, Error& err) {
        auto found = self->UDPExchanges.Get(socks5::AddrKey(from));
        if (found) err = (*found)->Send(data);
        return found.has_value();
      });
}

asio::awaitable<Error> Relay::UDPHandle(asio::ip::udp::endpoint from, Bytes data) {
  auto self = shared_from_this();
  std::string key = socks5::AddrKey(from);
  // Checked again because an earlier task for the same client may have stored an exchange after
  // the receive loop looked.
  if (auto found = UDPExchanges.Get(key)) co_return (*found)->Send(data);
  auto [remote, err] = co_await Dial->DialUDP(toolbox::EndpointText(RemoteUDPAddr));
  if (err) co_return err;
  auto exchange = socks5::NewUDPExchange(from, std::move(remote));
  // A first datagram that cannot be sent drops its exchange at once (its socket closes with it)
  // rather than storing an entry that could never deliver an answer.
  if (auto werr = co_await exchange->RemoteConn->Write(data)) {
    exchange->RemoteConn->Close();
    co_return werr;
  }
  // Stored only after the first datagram is out, and the reply task then starts on the remote
  // socket's executor.
  UDPExchanges.Set(key, exchange);
  toolbox::Spawn(exchange->RemoteConn->get_executor(), ReplyTask(exchange));
  co_return Error{};
}

asio::awaitable<void> Relay::ReplyTask(std::shared_ptr<socks5::UDPExchange> exchange) {
  auto self = shared_from_this();
  toolbox::GaugeHold live(toolbox::GetGauge("relay.udp"));
  std::shared_ptr<UdpConn> local;
  {
    std::lock_guard lock(mu_);
    // If the local socket was never stored, the loop is skipped and the task ends with ErrClosed.
    local = udp_conn_;
  }
  auto& remote = *exchange->RemoteConn;
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  Error err = toolbox::ErrClosed();
  while (local) {
    // Reset before each read, so an exchange ends after UDPDeadline without a reply; 0 sets no
    // deadline.
    if (UDPDeadline != 0) remote.SetReadDeadline(toolbox::DeadlineIn(UDPDeadline));
    auto [n, rerr] = co_await remote.Read(buf);
    if (rerr) {
      err = rerr;
      break;
    }
    auto serr = local->SendToNow(std::span<const uint8_t>(buf.data(), n), exchange->ClientAddr);
    // A dropped reply is lost but the exchange goes on; any other send error ends it.
    if (serr && !DroppedSend(serr)) {
      err = serr;
      break;
    }
  }
  toolbox::Log(err.Message());
  // Removes the entry only if it is still this exchange, so a newer exchange under the same client
  // key is kept.
  UDPExchanges.DeleteIf(socks5::AddrKey(exchange->ClientAddr), exchange);
  remote.Close();
}

Error Relay::Shutdown() {
  std::lock_guard lock(mu_);
  Error tcp_err, udp_err;
  if (tcp_listen_) tcp_err = tcp_listen_->Close();
  if (udp_conn_) udp_err = udp_conn_->Close();
  // Both are closed even if the first fails, and the TCP error is returned ahead of the UDP one.
  return tcp_err ? tcp_err : udp_err;
}

asio::ip::tcp::endpoint Relay::TCPListenAddr() const {
  std::lock_guard lock(mu_);
  // An empty endpoint until the listener is stored.
  return tcp_listen_ ? tcp_listen_->LocalEndpoint() : asio::ip::tcp::endpoint{};
}

asio::ip::udp::endpoint Relay::UDPListenAddr() const {
  std::lock_guard lock(mu_);
  if (!udp_conn_) return {};
  auto [ep, err] = udp_conn_->LocalEndpoint();
  return ep;
}

}  // namespace fenro
