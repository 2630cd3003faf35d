// The stream-protocol server: listeners, the per-connection relay and the UDP exchanges.
#include "fenro/stream_server.h"

#include <asio/experimental/concurrent_channel.hpp>

#include "fenro/util.h"
#include "socks5/socks5.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

constexpr size_t kDatagramBuffer = 65536;

}  // namespace

// Same as NewSSServer apart from the key, which here is StreamKey(password). send_iv_ stays off.
Result<std::shared_ptr<StreamServer>> NewStreamServer(const std::string& addr,
                                                      const std::string& password, int tcpTimeout,
                                                      int tcpDeadline, int udpDeadline) {
  auto s = std::make_shared<StreamServer>();
  if (auto err = s->Init(addr, StreamKey(password), tcpTimeout, tcpDeadline, udpDeadline)) {
    return {nullptr, err};
  }
  return {s, {}};
}

// Both resolutions must succeed before any field is set. The TCP listener and the UDP socket share
// the one address.
Error StreamServer::Init(const std::string& addr, Bytes key, int tcpTimeout, int tcpDeadline,
                         int udpDeadline) {
  auto [tcp, terr] = toolbox::ResolveTCPAddr(addr);
  if (terr) return terr;
  auto [udp, uerr] = toolbox::ResolveUDPAddr(addr);
  if (uerr) return uerr;
  Password = std::move(key);
  TCPAddr = tcp;
  UDPAddr = udp;
  TCPTimeout = tcpTimeout;
  TCPDeadline = tcpDeadline;
  UDPDeadline = udpDeadline;
  return {};
}

// Runs both loops and returns the error of whichever ends first; self keeps the server alive
// meanwhile.
asio::awaitable<Error> StreamServer::ListenAndServe() {
  auto self = shared_from_this();
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto tcp = RunTCPServer();
  auto udp = RunUDPServer();
  Error err = co_await toolbox::FirstOf(std::move(tcp), std::move(udp), self);
  co_return err;
}

asio::awaitable<Error> StreamServer::RunTCPServer() {
  auto [listener, err] =
      toolbox::TcpListener::Listen(TCPAddr, TCPTimeout, toolbox::FirstWord::kClient);
  if (err) co_return err;
  {
    std::lock_guard lock(mu_);
    // Stored under mu_ so that Shutdown can close it.
    TCPListen = listener;
  }
  auto self = shared_from_this();
  // Named rather than temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  std::function<asio::awaitable<void>(toolbox::TcpConn)> serve = [self](toolbox::TcpConn c) {
    return ServeConn(self, std::move(c));
  };
  auto failure = co_await listener.Serve(std::move(serve));
  // Also closed here, so a failed accept loop does not leave the port bound.
  listener.Close();
  co_return failure;
}

// Runs once per accepted connection. It returns nothing, so errors end up only in the log.
asio::awaitable<void> StreamServer::ServeConn(std::shared_ptr<StreamServer> self,
                                              toolbox::TcpConn c) {
  toolbox::GaugeHold live(toolbox::GetGauge(self->mode_ + ".tcp"));
  if (auto err = ApplyTimeouts(c, self->TCPTimeout, self->TCPDeadline)) {
    toolbox::Log(err.Message());
    co_return;
  }
  if (auto err = co_await self->TCPHandle(std::move(c))) toolbox::Log(err.Message());
}

asio::awaitable<Error> StreamServer::TCPHandle(toolbox::TcpConn c) {
  auto [client, err] = co_await WrapCipherConn(std::move(c));
  if (err) co_return err;
  auto [req, rerr] = co_await ReadRequest(client);
  // A request without a host name is dropped without a word, as if never sent.
  if (rerr == ErrEmptyHost()) co_return Error{};
  if (rerr) co_return rerr;
  // Names arrive unresolved from the client, so any resolving happens in this dial.
  auto target = socks5::ToAddress(req.atyp, req.addr, req.port);
  auto [remote, derr] = co_await Dial->DialTCP(target);
  if (derr) co_return derr;
  if (auto terr = ApplyTimeouts(remote, TCPTimeout, TCPDeadline)) co_return terr;
  // The relay's outcome is not used; a broken relay still counts as success.
  co_await RelayServerSide(client, remote, send_iv_);
  co_return Error{};
}

asio::awaitable<Error> StreamServer::RunUDPServer() {
  auto [conn, err] = toolbox::ListenUDP(UDPAddr);
  if (err) co_return err;
  // Shared so that reply tasks can send through the listening socket while they run.
  auto shared = std::make_shared<toolbox::UdpConn>(std::move(conn));
  {
    std::lock_guard lock(mu_);
    UDPConn = shared;
  }
  // The socket's operations belong on its own strand.
  auto strand = shared->get_executor();
  auto self = shared_from_this();
  auto loop = ReceiveLoop(self, shared);
  // Awaited, so this ends only when the receive loop does, with its error.
  co_return co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

asio::awaitable<Error> StreamServer::ReceiveLoop(std::shared_ptr<StreamServer> self,
                                                 std::shared_ptr<toolbox::UdpConn> conn) {
  // One receive buffer for the loop; each datagram's task gets its own copy of just its bytes.
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [n, err] = co_await conn->ReadFrom(buf, from);
    if (err) {
      // A read error ends the UDP side and closes the listening socket.
      conn->Close();
      co_return err;
    }
    // A known client's datagrams go out straight from this loop: no task per datagram. Only a
    // new client, whose destination must be dialled, gets a task.
    if (auto known = self->UDPExchanges.Get(socks5::AddrKey(from))) {
      // Decrypts inside buf itself; that works only because sending finishes before the next
      // ReadFrom reuses buf.
      auto [d, derr] = self->Decrypt(std::span<uint8_t>(buf.data(), n));
      Error serr = derr ? derr : (*known)->Send(d.data);
      if (serr) toolbox::Log(serr.Message());
      continue;
    }
    // Copied, because the next read reuses buf while the task still runs.
    Bytes datagram(buf.data(), buf.data() + n);
    toolbox::Spawn(toolbox::LocalExecutor(), ServeDatagram(self, from, std::move(datagram)));
  }
}

asio::awaitable<void> StreamServer::ServeDatagram(std::shared_ptr<StreamServer> self,
                                                  asio::ip::udp::endpoint from, Bytes b) {
  if (auto err = co_await self->UDPHandle(from, b)) toolbox::Log(err.Message());
}

asio::awaitable<Error> StreamServer::UDPHandle(asio::ip::udp::endpoint addr, std::span<uint8_t> b) {
  auto [d, err] = Decrypt(b);
  if (err) co_return err;
  auto key = socks5::AddrKey(addr);
  // A known client keeps its first destination, whatever this datagram names.
  if (auto known = UDPExchanges.Get(key)) co_return (*known)->Send(d.data);
  auto target = socks5::ToAddress(d.atyp, d.addr, d.port);
  auto [remote, derr] = co_await Dial->DialUDP(target);
  if (derr) co_return derr;
  auto exchange = socks5::NewUDPExchange(addr, std::move(remote));
  // Stored before the first send, unlike on the client, so a failed send must remove it again.
  UDPExchanges.Set(key, exchange);
  if (auto werr = exchange->Send(d.data)) {
    // Without a reply task nothing would ever close this socket.
    UDPExchanges.DeleteIf(key, exchange);
    exchange->RemoteConn->Close();
    co_return werr;
  }
  auto self = shared_from_this();
  toolbox::Spawn(exchange->RemoteConn->get_executor(), ReplyTask(self, exchange));
  co_return Error{};
}

asio::awaitable<void> StreamServer::ReplyTask(std::shared_ptr<StreamServer> self,
                                              std::shared_ptr<socks5::UDPExchange> exchange) {
  toolbox::GaugeHold live(toolbox::GetGauge(self->mode_ + ".udp"));
  auto key = socks5::AddrKey(exchange->ClientAddr);
  auto& remote = *exchange->RemoteConn;
  std::shared_ptr<toolbox::UdpConn> listener;
  {
    std::lock_guard lock(self->mu_);
    // Read once under mu_. If UDPConn was never set, the first reply fails with ErrClosed and the
    // exchange ends.
    listener = self->UDPConn;
  }
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  // Replies carry the client's own address, not the destination's.
  auto client = socks5::ParseAddress(key);
  for (;;) {
    // Zero means no deadline; otherwise an exchange idle for UDPDeadline ends with a read error.
    if (self->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(self->UDPDeadline));
    auto [n, err] = co_await remote.Read(buf);
    if (err) {
      toolbox::Log(err.Message());
      break;
    }
    if (client.err) {
      toolbox::Log(client.err.Message());
      break;
    }
    auto [wire, eerr] =
        self->Encrypt(client.Atyp, client.Addr, client.Port, ByteView(buf.data(), n));
    if (eerr) {
      toolbox::Log(eerr.Message());
      break;
    }
    Error serr = listener ? listener->SendToNow(wire, exchange->ClientAddr) : toolbox::ErrClosed();
    if (serr) {
      toolbox::Log(serr.Message());
      break;
    }
  }
  // Removes the entry only if it still holds this exchange, so a newer exchange under the same key
  // survives.
  self->UDPExchanges.DeleteIf(key, exchange);
  remote.Close();
}

asio::awaitable<Result<CipherConn>> StreamServer::WrapCipherConn(toolbox::TcpConn c) {
  return WrapServerCipherConn(std::move(c), Password);
}

Result<Bytes> StreamServer::Encrypt(uint8_t atyp, ByteView addr, ByteView port,
                                    ByteView data) const {
  return EncryptDatagram(atyp, addr, port, data, Password);
}

Result<StreamDatagram> StreamServer::Decrypt(std::span<uint8_t> cd) const {
  return DecryptDatagram(cd, Password);
}

// Both listeners are closed under one lock; if both fail, the TCP error is the one returned.
Error StreamServer::Shutdown() {
  std::lock_guard lock(mu_);
  Error tcp_err, udp_err;
  if (TCPListen) tcp_err = TCPListen->Close();
  if (UDPConn) udp_err = UDPConn->Close();
  return tcp_err ? tcp_err : udp_err;
}

}  // namespace fenro
