// The encrypted protocol's server: listeners, per-connection relays and UDP exchanges.
#include "fenro/server.h"

#include <asio/experimental/concurrent_channel.hpp>

#include "fenro/encrypt.h"
#include "fenro/util.h"
#include "toolbox/listen.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

// 64 KiB holds any UDP payload (at most 65507 bytes over IPv4), so a received datagram is never
// cut short.
constexpr size_t kDatagramBuffer = 65536;

// Address bytes of an address block must match its type.
Result<std::string> TargetOf(ByteView block) {
  // A block is one type byte, the address bytes, then two port bytes; under 3 bytes there is no
  // room for type and port, and an IPv4 block is 1 + 4 + 2 = 7 bytes.
  if (block.size() < 3) return {{}, ErrShortRequest()};
  uint8_t atyp = block[0];
  ByteView addr = block.subspan(1, block.size() - 3);
  ByteView port = block.last(2);
  switch (atyp) {
    case socks5::ATYPIPv4:
      if (addr.size() != 4) return {{}, ErrShortRequest()};
      break;
    case socks5::ATYPIPv6:
      if (addr.size() != 16) return {{}, ErrShortRequest()};
      break;
    case socks5::ATYPDomain:
      // The first domain byte is the name's length: "a.io" arrives as 4 then four characters, so
      // addr.size() is 5 = 1 + 4; a size under 2 would mean an empty name.
      if (addr.size() < 2 || addr.size() != 1 + size_t{addr[0]}) return {{}, ErrShortRequest()};
      break;
    default:
      return {{}, ErrAddressType()};
  }
  return {socks5::ToAddress(atyp, addr, port), {}};
}

asio::awaitable<Error> ServeDatagrams(std::shared_ptr<Server> self,
                                      std::shared_ptr<toolbox::UdpConn> conn) {
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    // A receive failure closes the socket and returns, ending RunUDPServer and so ListenAndServe.
    auto [n, err] = co_await conn->ReadFrom(buf, from);
    if (err) {
      conn->Close();
      co_return err;
    }
    auto [opened, oerr] =
        OpenDatagram(self->Password, ByteView(buf.data(), n), self->TokenChecker.get());
    if (oerr == ErrExpiredRequest()) {
      // The pause must not hold up this loop.
      toolbox::Spawn(toolbox::LocalExecutor(), [](Error err) -> asio::awaitable<void> {
        co_await PauseAfterStale();
        toolbox::Log(err.Message());
      }(oerr));
      continue;
    }
    // Any other opening failure is logged and only this datagram is dropped; the loop carries on.
    if (oerr) {
      toolbox::Log(oerr.Message());
      continue;
    }
    // A known client's datagram goes out from here; only a new client, which needs a dial,
    // gets a task, so a slow destination never holds up this loop.
    if (auto found = self->UDPExchanges.Get(socks5::AddrKey(from))) {
      if (auto serr = (*found)->Send(opened.data)) toolbox::Log(serr.Message());
      continue;
    }
    // The task holds the server and the opened datagram by value, so both outlive this loop turn.
    toolbox::Spawn(toolbox::LocalExecutor(),
                   [](std::shared_ptr<Server> s, asio::ip::udp::endpoint from,
                      Opened o) -> asio::awaitable<void> {
                     if (auto err = co_await s->UDPForward(from, std::move(o))) {
                       toolbox::Log(err.Message());
                     }
                   }(self, from, std::move(opened)));
  }
}

}  // namespace

toolbox::Result<std::shared_ptr<Server>> NewServer(const std::string& addr,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline) {
  // Both endpoints come from one string, so the TCP and UDP listeners share host and port.
  auto [tcp, terr] = toolbox::ResolveTCPAddr(addr);
  if (terr) return {nullptr, terr};
  auto [udp, uerr] = toolbox::ResolveUDPAddr(addr);
  if (uerr) return {nullptr, uerr};
  auto s = std::make_shared<Server>();
  s->Password = toolbox::ToBytes(password);
  s->TCPAddr = tcp;
  s->UDPAddr = udp;
  s->TCPTimeout = tcpTimeout;
  s->TCPDeadline = tcpDeadline;
  s->UDPDeadline = udpDeadline;
  return {s, {}};
}

void Server::SetTokenChecker(std::shared_ptr<plugin::TokenChecker> checker) {
  TokenChecker = std::move(checker);
}

asio::awaitable<Error> Server::ListenAndServe() {
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto self = shared_from_this();
  auto tcp = self->RunTCPServer();
  auto udp = self->RunUDPServer();
  // FirstOf ends with the error of whichever server finishes first; self keeps the server alive
  // until then.
  Error err = co_await toolbox::FirstOf(std::move(tcp), std::move(udp), self);
  co_return err;
}

asio::awaitable<Error> Server::RunTCPServer() {
  auto self = shared_from_this();
  auto [listener, err] =
      toolbox::TcpListener::Listen(TCPAddr, TCPTimeout, toolbox::FirstWord::kClient);
  if (err) co_return err;
  {
    // Stored under mu_ so Shutdown and TCPListenAddr, possibly on other threads, see it; before
    // this they find none.
    std::lock_guard lock(mu_);
    TCPListen = listener;
  }
  // Captures self, so every connection's task keeps the server alive however long it runs.
  std::function<asio::awaitable<void>(TcpConn)> serve = [self](TcpConn c) {
    return ServeConn(self, std::move(c));
  };
  Error serve_err = co_await listener.Serve(std::move(serve));
  co_return serve_err;
}

asio::awaitable<Error> Server::RunUDPServer() {
  auto self = shared_from_this();
  auto [conn, err] = toolbox::ListenUDP(UDPAddr);
  if (err) co_return err;
  auto shared = std::make_shared<toolbox::UdpConn>(std::move(conn));
  {
    std::lock_guard lock(mu_);
    UDPConn = shared;
  }
  // The socket is read on its own strand only.
  auto loop = ServeDatagrams(self, shared);
  // co_spawn with use_awaitable runs the loop on the socket's executor and waits for the error it
  // ends with.
  Error loop_err =
      co_await asio::co_spawn(shared->get_executor(), std::move(loop), asio::use_awaitable);
  co_return loop_err;
}

Error Server::Shutdown() {
  std::lock_guard lock(mu_);
  Error tcp_err, udp_err;
  // Both listeners are closed even if the first close fails; the TCP error wins when both fail.
  if (TCPListen) tcp_err = TCPListen->Close();
  if (UDPConn) udp_err = UDPConn->Close();
  return tcp_err ? tcp_err : udp_err;
}

asio::ip::tcp::endpoint Server::TCPListenAddr() {
  std::lock_guard lock(mu_);
  return TCPListen ? TCPListen->LocalEndpoint() : asio::ip::tcp::endpoint{};
}

asio::ip::udp::endpoint Server::UDPListenAddr() {
  std::lock_guard lock(mu_);
  // Unset until RunUDPServer has stored the socket.
  if (!UDPConn) return {};
  auto [ep, err] = UDPConn->LocalEndpoint();
  return ep;
}

asio::awaitable<void> Server::ServeConn(std::shared_ptr<Server> self, TcpConn c) {
  // Counts this connection on the server.tcp gauge for as long as the coroutine runs.
  toolbox::GaugeHold live(toolbox::GetGauge("server.tcp"));
  if (auto err = ApplyTimeouts(c, self->TCPTimeout, self->TCPDeadline)) {
    toolbox::Log(err.Message());
    co_return;
  }
  if (auto err = co_await self->TCPHandle(c)) toolbox::Log(err.Message());
}

asio::awaitable<Error> Server::TCPHandle(TcpConn& c) {
  uint8_t salt[kSaltSize];
  // A connection opens with kSaltSize salt bytes; GetKey derives the key from password and salt,
  // and the opener decrypts every later frame with it.
  if (auto err = co_await c.ReadFull(salt)) co_return err;
  auto [key, kerr] = GetKey(Password, salt);
  if (kerr) co_return kerr;
  auto opened = FrameOpener::New(key, salt);
  if (opened.err) co_return opened.err;
  FrameOpener opener = std::move(opened.value);

  // The first frame holds a timestamp, an optional token, then the address block, in that order.
  auto [first, ferr] = co_await opener.Next(c);
  if (ferr) co_return ferr;
  if (first.size() < kTimestampSize) co_return ErrShortRequest();
  if (auto terr = co_await CheckFreshness(first.first(kTimestampSize))) co_return terr;
  ByteView block = ByteView(first).subspan(kTimestampSize);
  // With a checker set, CheckToken strips the token from the front and returns the rest, which
  // must be the address block.
  if (TokenChecker) {
    auto [rest, cerr] = CheckToken(block, *TokenChecker);
    if (cerr) co_return cerr;
    block = rest;
  }
  auto [target, aerr] = TargetOf(block);
  if (aerr) co_return aerr;

  // The destination is dialed only after timestamp, token and address block have all passed their
  // checks.
  auto dialed = co_await Dial->DialTCP(target);
  if (dialed.err) co_return dialed.err;
  TcpConn dest = std::move(dialed.value);
  if (auto err = ApplyTimeouts(dest, TCPTimeout, TCPDeadline)) co_return err;

  // The lambdas capture c, dest and opener by reference; they stay valid because Both is awaited
  // before this frame ends.
  const int deadline = TCPDeadline;
  auto to_dest = [&]() -> asio::awaitable<void> {
    co_await OpenCopy(c, dest, opener, deadline);
    // The client's side decides the connection's life: its end closes both, which also stops
    // the other direction at once.
    dest.Close();
    c.Close();
  };
  auto to_client = [&]() -> asio::awaitable<void> {
    // Replies use a fresh key and salt from PrepareKey, separate from the client's salt.
    auto [ks, perr] = PrepareKey(Password);
    if (perr) {
      toolbox::Log(perr.Message());
      co_return;
    }
    auto [sealer, serr] = FrameSealer::New(ks.key, ks.salt);
    if (serr) {
      toolbox::Log(serr.Message());
      co_return;
    }
    // The salt rides with the first reply frame: one segment, and one read at the client. A
    // destination that ends without a byte still gets the salt to the client before the end.
    sealer.HoldSalt();
    co_await SealCopy(dest, c, sealer, deadline);
    // Flush sends whatever the sealer still holds, the salt included; if it fails the half-close
    // is skipped.
    if (co_await sealer.Flush(c)) co_return;
    // Tell the client nothing more is coming; it may still be sending.
    c.CloseWrite();
  };
  // Waits for both directions; failures inside are logged or end by closing, so the call itself
  // reports none.
  co_await toolbox::Both(to_dest(), to_client());
  co_return Error{};
}

// Decrypts the whole datagram first, then forwards it like the receive loop's new-client path
// does.
asio::awaitable<Error> Server::UDPHandle(asio::ip::udp::endpoint addr, Bytes datagram) {
  auto [o, err] = co_await Decrypt(Password, datagram, TokenChecker.get());
  if (err) co_return err;
  co_return co_await UDPForward(addr, std::move(o));
}

asio::awaitable<Error> Server::UDPForward(asio::ip::udp::endpoint addr, Opened o) {
  std::string key = socks5::AddrKey(addr);
  // Every datagram of a client address goes where its first one went, while the exchange lives.
  if (auto found = UDPExchanges.Get(key)) co_return (*found)->Send(o.data);

  // Rebuilds type, address and port into one block so TargetOf checks it exactly as it checks TCP
  // requests.
  Bytes block{o.atyp};
  block.insert(block.end(), o.addr.begin(), o.addr.end());
  block.insert(block.end(), o.port.begin(), o.port.end());
  auto [target, terr] = TargetOf(block);
  if (terr) co_return terr;
  auto [remote, derr] = co_await Dial->DialUDP(target);
  if (derr) co_return derr;
  auto exchange = socks5::NewUDPExchange(addr, std::move(remote));
  UDPExchanges.Set(key, exchange);
  if (auto serr = exchange->Send(o.data)) {
    // Without a reply task nothing would ever close it.
    UDPExchanges.DeleteIf(key, exchange);
    exchange->RemoteConn->Close();
    co_return serr;
  }
  // The reply task runs on the remote socket's executor and keeps both the server and the exchange
  // alive.
  toolbox::Spawn(exchange->RemoteConn->get_executor(), ReplyTask(shared_from_this(), exchange));
  co_return Error{};
}

asio::awaitable<void> Server::ReplyTask(std::shared_ptr<Server> self,
                                        std::shared_ptr<socks5::UDPExchange> exchange) {
  toolbox::GaugeHold live(toolbox::GetGauge("server.udp"));
  const std::string key = socks5::AddrKey(exchange->ClientAddr);
  auto& remote = *exchange->RemoteConn;
  std::shared_ptr<toolbox::UdpConn> listening;
  {
    // The listening socket is read under mu_ once and kept for the whole exchange.
    std::lock_guard lock(self->mu_);
    listening = self->UDPConn;
  }
  // Replies name the client's own address, as the server sees it.
  auto client = socks5::ParseAddress(key);
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  Bytes plain;
  for (;;) {
    // The deadline is reset before every read, so a remote silent for UDPDeadline ends the
    // exchange; 0 sets none.
    if (self->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(self->UDPDeadline));
    auto [n, err] = co_await remote.Read(buf);
    if (err) break;
    if (client.err) {
      toolbox::Log(client.err.Message());
      break;
    }
    // The plaintext is the client's address block then the payload: for an IPv4 client, 1 + 4 + 2
    // = 7 header bytes before the n reply bytes.
    plain.clear();
    plain.push_back(client.Atyp);
    plain.insert(plain.end(), client.Addr.begin(), client.Addr.end());
    plain.insert(plain.end(), client.Port.begin(), client.Port.end());
    plain.insert(plain.end(), buf.data(), buf.data() + n);
    auto [sealed, eerr] = Encrypt(self->Password, plain);
    if (eerr) {
      toolbox::Log(eerr.Message());
      break;
    }
    // The task stops when there is no listening socket or when SendToNow returns an error.
    if (!listening || listening->SendToNow(sealed, exchange->ClientAddr)) break;
  }
  // Whatever ended the loop, the entry is removed and the remote socket closed, so the client's
  // next datagram dials anew.
  self->UDPExchanges.DeleteIf(key, exchange);
  remote.Close();
}

}  // namespace fenro
