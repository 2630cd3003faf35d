// Tunnel: a client of the encrypted protocol without a proxy front, for one fixed destination.
#include "fenro/tunnel.h"

#include <cstring>

#include "fenro/encrypt.h"
#include "fenro/util.h"
#include "socks5/socks5.h"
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

// Large enough for any UDP datagram, whose length field is 16 bits.
constexpr size_t kDatagramBuffer = 65536;

// The address block of a host:port text: ATYP, address bytes, port bytes.
Result<Bytes> AddressBlock(const std::string& to) {
  // Per the tunnel test, "example.org:443" becomes 3, 11, the eleven name bytes, then 0x01 0xBB,
  // the port high byte first.
  auto block = socks5::ParseAddress(to);
  if (block.err) return {{}, block.err};
  Bytes out;
  // Reserves the exact size: one ATYP byte, the address bytes and the port bytes.
  out.reserve(1 + block.Addr.size() + block.Port.size());
  out.push_back(block.Atyp);
  out.insert(out.end(), block.Addr.begin(), block.Addr.end());
  out.insert(out.end(), block.Port.begin(), block.Port.end());
  return {std::move(out), {}};
}

// Local application to server. The connection lives as long as this direction: its end, the
// local end of stream included, closes both connections, as the server does on its side.
asio::awaitable<void> LocalToServer(TcpConn& local, TcpConn& server, FrameSealer& sealer,
                                    int deadline) {
  // SealCopy returns when this direction ends for any reason. Closing both connections then also
  // ends the reads of ServerToLocal, so Both in TCPHandle can complete.
  co_await SealCopy(local, server, sealer, deadline);
  local.Close();
  server.Close();
}

// Server to local application: the server's salt, then frames. When the server ends its side
// cleanly the application sees the end of its stream at once instead of waiting for its own
// next write to fail.
asio::awaitable<void> ServerToLocal(TcpConn& server, TcpConn& local, ByteView password,
                                    int deadline) {
  uint8_t salt[kSaltSize];
  // The deadline covers the salt read and is set only when nonzero; OpenCopy receives the same
  // value for the frames.
  if (deadline != 0) server.SetDeadline(toolbox::DeadlineIn(deadline));
  Error end = co_await server.ReadFull(salt);
  if (!end) {
    // The opening key comes from the password and the server's salt, not the client's.
    auto [key, kerr] = GetKey(password, ByteView(salt, kSaltSize));
    if (kerr) {
      toolbox::Log(kerr.Message());
      end = kerr;
    } else if (auto [opener, oerr] = FrameOpener::New(key, ByteView(salt, kSaltSize)); oerr) {
      toolbox::Log(oerr.Message());
      end = oerr;
    } else {
      end = co_await OpenCopy(server, local, opener, deadline);
    }
  }
  // On a clean end only the application's write side is shut. LocalToServer keeps running, so the
  // application can still send. Any other ending closes both connections, which stops the other
  // direction too.
  if (end == toolbox::ErrEOF()) {
    local.CloseWrite();
    co_return;
  }
  local.Close();
  server.Close();
}

}  // namespace

// Fails with a null tunnel on the first address that does not resolve. The local address is
// resolved once as TCP and once as UDP, and so is the server.
toolbox::Result<std::shared_ptr<Tunnel>> NewTunnel(const std::string& addr, const std::string& to,
                                                   const std::string& remote,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline) {
  // Created through make_shared because the serving methods call shared_from_this.
  auto t = std::make_shared<Tunnel>();
  auto tcp = toolbox::ResolveTCPAddr(addr);
  if (tcp.err) return {nullptr, tcp.err};
  t->TCPAddr = tcp.value;
  auto udp = toolbox::ResolveUDPAddr(addr);
  if (udp.err) return {nullptr, udp.err};
  t->UDPAddr = udp.value;
  auto rtcp = toolbox::ResolveTCPAddr(remote);
  if (rtcp.err) return {nullptr, rtcp.err};
  t->RemoteTCPAddr = rtcp.value;
  auto rudp = toolbox::ResolveUDPAddr(remote);
  if (rudp.err) return {nullptr, rudp.err};
  t->RemoteUDPAddr = rudp.value;
  t->ToAddr = to;
  t->Password = toolbox::ToBytes(password);
  t->TCPTimeout = tcpTimeout;
  t->TCPDeadline = tcpDeadline;
  t->UDPDeadline = udpDeadline;
  return {t, {}};
}

asio::awaitable<Error> Tunnel::ListenAndServe() {
  // Holds the tunnel alive while both servers run, and is handed to FirstOf with them.
  auto self = shared_from_this();
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto tcp = RunTCPServer();
  auto udp = RunUDPServer();
  Error err = co_await toolbox::FirstOf(std::move(tcp), std::move(udp), self);
  co_return err;
}

asio::awaitable<Error> Tunnel::RunTCPServer() {
  // On a listen failure nothing is stored, so TCPListenAddr stays unset and Shutdown skips TCP.
  auto [listener, err] = toolbox::TcpListener::Listen(TCPAddr, TCPTimeout);
  if (err) co_return err;
  auto shared = std::make_shared<toolbox::TcpListener>(std::move(listener));
  {
    // Stored under mu_ because Shutdown and TCPListenAddr read it from other tasks.
    std::lock_guard lock(mu_);
    tcp_listen_ = shared;
  }
  auto self = shared_from_this();
  // Each accepted connection goes to ServeConn. The handler captures self, so a connection in
  // flight keeps the tunnel alive.
  co_return co_await shared->Serve(
      [self](TcpConn c) -> asio::awaitable<void> { return self->ServeConn(std::move(c)); });
}

asio::awaitable<void> Tunnel::ServeConn(TcpConn c) {
  auto self = shared_from_this();
  toolbox::GaugeHold live(toolbox::GetGauge("tunnel.tcp"));
  // If keep-alive or the deadline cannot be applied, the error is logged and the connection is
  // dropped when c goes out of scope.
  if (auto err = ApplyTimeouts(c, TCPTimeout, TCPDeadline)) {
    toolbox::Log(err.Message());
    co_return;
  }
  if (auto err = co_await TCPHandle(c)) toolbox::Log(err.Message());
}

asio::awaitable<Error> Tunnel::TCPHandle(TcpConn& c) {
  // A destination that cannot be encoded fails before the server is bothered with it.
  auto [block, berr] = AddressBlock(ToAddr);
  if (berr) co_return berr;
  // Uses the global Dial, so a replaced dialer also carries tunnel traffic.
  auto [server, err] = co_await Dial->DialTCP(toolbox::EndpointText(RemoteTCPAddr));
  if (err) co_return err;
  if (auto terr = ApplyTimeouts(server, TCPTimeout, TCPDeadline)) co_return terr;
  // A fresh key and salt for this connection's sealing direction.
  auto [ks, kerr] = PrepareKey(Password);
  if (kerr) co_return kerr;
  // TokenGetter may be null; the header's Seal comment says a token block is added only when a
  // getter is set. An error here ends the connection after the server was dialled but before
  // anything is written to it.
  auto [first, terr] = WithToken(TokenGetter.get(), block);
  if (terr) co_return terr;
  auto [sealer, serr] = FrameSealer::New(ks.key, ks.salt);
  if (serr) co_return serr;
  // The salt and the first frame leave in one write, with the application's first bytes when
  // they are already there; the tunnel does not wait for them.
  std::string stamp = Timestamp();
  Bytes payload(stamp.begin(), stamp.end());
  payload.insert(payload.end(), first.begin(), first.end());
  // Layout: salt, then the sealed frame (its length block, the payload, the tag); SealFrame writes
  // just after the salt.
  Bytes flight(kSaltSize + kLengthBlockSize + payload.size() + kTagSize);
  std::memcpy(flight.data(), ks.salt.data(), kSaltSize);
  if (auto e = sealer.SealFrame(flight.data() + kSaltSize, payload)) co_return e;
  sealer.HoldOpening(std::move(flight), {});
  // Waits for both directions; each one closes the connections itself when it ends.
  co_await toolbox::Both(LocalToServer(c, server, sealer, TCPDeadline),
                         ServerToLocal(server, c, Password, TCPDeadline));
  // Copy endings are handled inside the two directions, so the handler reports success.
  co_return Error{};
}

asio::awaitable<Error> Tunnel::RunUDPServer() {
  auto [conn, err] = toolbox::ListenUDP(UDPAddr);
  if (err) co_return err;
  // The parse result, error included, is kept once and reused by every Seal. It is set before
  // udp_conn_ is published.
  udp_block_ = AddressBlock(ToAddr);
  auto shared = std::make_shared<UdpConn>(std::move(conn));
  {
    std::lock_guard lock(mu_);
    udp_conn_ = shared;
  }
  auto self = shared_from_this();
  // The first callback handles a datagram through UDPHandle. The second looks up an exchange for
  // the sender. It returns false when there is none; when there is one, it seals and sends the
  // data through it and leaves any error in err.
  co_return co_await ServeDatagrams(
      shared,
      [self](asio::ip::udp::endpoint from, Bytes data) -> asio::awaitable<Error> {
        return self->UDPHandle(from, std::move(data));
      },
      [self](const asio::ip::udp::endpoint& from, ByteView data, Error& err) {
        auto found = self->UDPExchanges.Get(socks5::AddrKey(from));
        if (!found) return false;
        auto [sealed, serr] = self->Seal(data);
        err = serr ? serr : (*found)->Send(sealed);
        return true;
      });
}

Result<Bytes> Tunnel::Seal(ByteView data) {
  // Before the UDP server has started, udp_block_ is unset and ToAddr is parsed on each call.
  // Afterwards parsed stays empty and the cached block is used.
  const Result<Bytes> parsed = udp_block_ ? Result<Bytes>{} : AddressBlock(ToAddr);
  const Result<Bytes>& to = udp_block_ ? *udp_block_ : parsed;
  if (to.err) return {{}, to.err};
  Bytes block;
  block.reserve(to.value.size() + data.size());
  block.assign(to.value.begin(), to.value.end());
  block.insert(block.end(), data.begin(), data.end());
  // The token goes in front of the address block and data, matching the order in the header.
  auto [plain, terr] = WithToken(TokenGetter.get(), block);
  if (terr) return {{}, terr};
  return Encrypt(Password, plain);
}

asio::awaitable<Error> Tunnel::UDPHandle(asio::ip::udp::endpoint from, Bytes data) {
  auto self = shared_from_this();
  // Sealing comes first, so a token or address failure never dials or opens an exchange.
  auto [sealed, err] = Seal(data);
  if (err) co_return err;
  std::string key = socks5::AddrKey(from);
  // A client that already has an exchange reuses its server socket; no dial is made.
  if (auto found = UDPExchanges.Get(key)) co_return (*found)->Send(sealed);
  auto [remote, derr] = co_await Dial->DialUDP(toolbox::EndpointText(RemoteUDPAddr));
  if (derr) co_return derr;
  auto exchange = socks5::NewUDPExchange(from, std::move(remote));
  // An exchange whose first datagram cannot be sent is closed at once, never stored.
  if (auto werr = co_await exchange->RemoteConn->Write(sealed)) {
    exchange->RemoteConn->Close();
    co_return werr;
  }
  // Stored only after its first datagram was written, so later datagrams from this client take the
  // lookup path.
  UDPExchanges.Set(key, exchange);
  // ReplyTask owns the exchange from here and removes it when its loop ends.
  toolbox::Spawn(exchange->RemoteConn->get_executor(), ReplyTask(exchange));
  co_return Error{};
}

asio::awaitable<void> Tunnel::ReplyTask(std::shared_ptr<socks5::UDPExchange> exchange) {
  auto self = shared_from_this();
  toolbox::GaugeHold live(toolbox::GetGauge("tunnel.udp"));
  // A copy taken under the lock. If it is null the loop never runs and the exchange is torn down
  // at once.
  std::shared_ptr<UdpConn> local;
  {
    std::lock_guard lock(mu_);
    local = udp_conn_;
  }
  auto& remote = *exchange->RemoteConn;
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  while (local) {
    // With a nonzero UDPDeadline, a silent server ends the exchange after that long; with zero the
    // read waits indefinitely.
    if (UDPDeadline != 0) remote.SetReadDeadline(toolbox::DeadlineIn(UDPDeadline));
    auto [n, rerr] = co_await remote.Read(buf);
    if (rerr) break;
    // Only opened.data is forwarded, so the application gets bare bytes without the address block.
    auto [opened, derr] = OpenDatagram(Password, ByteView(buf.data(), n), nullptr);
    if (derr) {
      if (derr == ErrExpiredRequest()) co_await PauseAfterStale();
      toolbox::Log(derr.Message());
      break;
    }
    // Errors that DroppedSend accepts lose only that datagram; any other send error ends the
    // exchange.
    auto serr = local->SendToNow(opened.data, exchange->ClientAddr);
    if (serr && !DroppedSend(serr)) break;
  }
  // Removes the entry only while it still maps to this exchange, so a newer exchange for the same
  // client stays.
  UDPExchanges.DeleteIf(socks5::AddrKey(exchange->ClientAddr), exchange);
  remote.Close();
}

Error Tunnel::Shutdown() {
  std::lock_guard lock(mu_);
  Error tcp_err, udp_err;
  if (tcp_listen_) tcp_err = tcp_listen_->Close();
  if (udp_conn_) udp_err = udp_conn_->Close();
  // Both listeners are closed even if the first close fails; the TCP error is reported first.
  return tcp_err ? tcp_err : udp_err;
}

asio::ip::tcp::endpoint Tunnel::TCPListenAddr() const {
  std::lock_guard lock(mu_);
  // Before listening this is a default endpoint with port 0, which StartTunnel polls on.
  return tcp_listen_ ? tcp_listen_->LocalEndpoint() : asio::ip::tcp::endpoint{};
}

asio::ip::udp::endpoint Tunnel::UDPListenAddr() const {
  std::lock_guard lock(mu_);
  if (!udp_conn_) return {};
  return udp_conn_->LocalEndpoint().value;
}

}  // namespace fenro
