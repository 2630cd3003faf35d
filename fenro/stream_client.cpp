// The stream-protocol client: SOCKS5 and HTTP fronts, the tunnel to the server, UDP exchanges.
#include "fenro/stream_client.h"

#include "fenro/util.h"
#include "socks5/socks5.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {
// Large enough for any UDP datagram, so one Read in ReplyTask takes a whole reply from the server.
constexpr size_t kDatagramBuffer = 65536;
}  // namespace

// Same as NewSSClient apart from the key, which here is StreamKey(password). The constructor also
// leaves discard_iv_ off and mode_ at "streamclient".
Result<std::shared_ptr<StreamClient>> NewStreamClient(const std::string& addr,
                                                      const std::string& ip,
                                                      const std::string& server,
                                                      const std::string& password,
                                                      int tcpTimeout, int tcpDeadline,
                                                      int udpDeadline, int udpSessionTime) {
  auto c = std::make_shared<StreamClient>();
  if (auto err = c->Init(addr, ip, server, StreamKey(password), tcpTimeout, tcpDeadline,
                         udpDeadline, udpSessionTime)) {
    return {nullptr, err};
  }
  return {c, {}};
}

// Fields are filled only after the engine builds. On failure Server stays null, and
// ListenAndServe, ListenAndServeHTTP and Shutdown all dereference it.
Error StreamClient::Init(const std::string& addr, const std::string& ip,
                         const std::string& server, Bytes key, int tcpTimeout, int tcpDeadline,
                         int udpDeadline, int udpSessionTime) {
  auto [engine, err] = socks5::NewClassicServer(addr, ip, "", "", tcpTimeout, tcpDeadline,
                                                udpDeadline, udpSessionTime);
  if (err) return err;
  Server = engine;
  RemoteAddr = server;
  Password = std::move(key);
  TCPTimeout = tcpTimeout;
  TCPDeadline = tcpDeadline;
  UDPDeadline = udpDeadline;
  return {};
}

// Hands this object to the engine as its socks5::Handler, so it needs shared ownership, since
// shared_from_this throws on an object not held by a shared_ptr.
asio::awaitable<Error> StreamClient::ListenAndServe() {
  // Named rather than a temporary: GCC 12 may destroy temporaries of a co_await expression twice.
  std::shared_ptr<socks5::Handler> handler = shared_from_this();
  co_return co_await Server->Run(handler);
}

// Nothing goes to the server here. For example, dest example.com:443 gives the held bytes 3, 11,
// the 11 name bytes, then 0x01 0xBB, which go out with the first write.
asio::awaitable<Result<CipherConn>> StreamClient::Open(const socks5::AddressBlock& dest) {
  using R = Result<CipherConn>;
  auto [conn, err] = co_await Dial->DialTCP(RemoteAddr);
  if (err) co_return R{{}, err};
  if (auto terr = ApplyTimeouts(conn, TCPTimeout, TCPDeadline)) co_return R{{}, terr};
  auto [server, werr] = co_await WrapCipherConn(std::move(conn));
  if (werr) co_return R{{}, werr};
  Bytes request;
  request.reserve(1 + dest.Addr.size() + dest.Port.size());
  request.push_back(dest.Atyp);
  request.insert(request.end(), dest.Addr.begin(), dest.Addr.end());
  request.insert(request.end(), dest.Port.begin(), dest.Port.end());
  server.HoldOpening(request);
  co_return R{std::move(server), {}};
}

// On success the request is served by this coroutine until the relay ends.
asio::awaitable<Error> StreamClient::TCPHandle(socks5::Server& s, toolbox::TcpConn& c,
                                               socks5::Request& r) {
  if (Socks5Middleman) {
    auto h = co_await Socks5Middleman->TCPHandle(s, c, r);
    // A middleman that handled the request and failed has already answered, so its error is
    // returned as is. An unhandled error gets an error reply here, and a clean handled result ends
    // the request. Otherwise the built-in handling below runs.
    if (h.err && h.handled) co_return h.err;
    if (h.err) co_return co_await ErrorReply(r, c, h.err);
    if (h.handled) co_return Error{};
  }
  // UDP ASSOCIATE is left entirely to the engine.
  if (r.Cmd == socks5::CmdUDP) co_return co_await s.AssociateUDP(c, r);
  // Only CONNECT and UDP ASSOCIATE are served; any other command gets ErrUnsupportCmd.
  if (r.Cmd != socks5::CmdConnect) co_return socks5::ErrUnsupportCmd();

  // Counts live tunnels under mode_ plus ".tcp", e.g. "ssclient.tcp", for as long as this
  // coroutine runs.
  toolbox::GaugeHold live(toolbox::GetGauge(mode_ + ".tcp"));
  socks5::AddressBlock dest{r.Atyp, r.DstAddr, r.DstPort, {}};
  auto [server, err] = co_await Open(dest);
  if (err) co_return co_await ErrorReply(r, c, err);
  // Success goes out before the server has reached the destination; a destination that cannot
  // be reached shows as the tunnel closing.
  auto bound = socks5::LocalAddressBlock(server.Raw());
  if (bound.err) co_return co_await ErrorReply(r, c, bound.err);
  auto reply = socks5::NewReply(socks5::RepSuccess, bound.Atyp, bound.Addr, bound.Port);
  // If the reply cannot be written, the tunnel is dropped without relaying.
  if (auto werr = co_await reply.WriteTo(c)) co_return werr;
  // The relay's outcome is not used, so a tunnel that breaks mid-way still returns success.
  co_await RelayClientSide(server, c, discard_iv_);
  co_return Error{};
}

asio::awaitable<Error> StreamClient::UDPHandle(socks5::Server& s,
                                               const asio::ip::udp::endpoint& addr,
                                               socks5::Datagram& d) {
  if (Socks5Middleman) {
    auto h = co_await Socks5Middleman->UDPHandle(s, addr, d);
    // Any middleman error is returned, and a handled datagram stops here.
    if (h.err || h.handled) co_return h.err;
  }
  auto [wire, eerr] = Seal(d);
  if (eerr) co_return eerr;

  // Exchanges are keyed by the application's address. All of its datagrams, whatever their
  // destination, share one socket to the server.
  auto key = socks5::AddrKey(addr);
  if (auto known = s.UDPExchanges.Get(key)) co_return (*known)->Send(wire);
  // Each new application address gets a socket of its own to the server.
  auto [remote, derr] = co_await Dial->DialUDP(RemoteAddr);
  if (derr) co_return derr;
  auto exchange = socks5::NewUDPExchange(addr, std::move(remote));
  // Stored only once the first datagram is out, so a failed exchange leaves nothing behind.
  if (auto werr = exchange->Send(wire)) {
    exchange->RemoteConn->Close();
    co_return werr;
  }
  s.UDPExchanges.Set(key, exchange);
  // Named, never temporaries: GCC 12 may destroy a temporary passed by value to a coroutine
  // twice.
  auto self = shared_from_this();
  auto engine = s.shared_from_this();
  // The reply task runs on the remote socket's executor and ends the exchange. self and engine
  // keep the client and the engine alive while it runs.
  toolbox::Spawn(exchange->RemoteConn->get_executor(), ReplyTask(self, engine, exchange));
  co_return Error{};
}

// The path that needs no awaiting. It returns false, leaving the datagram unhandled here, when a
// middleman is set or the address has no exchange yet. True means err holds the seal or send
// outcome.
bool StreamClient::UDPHandleNow(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                                socks5::Datagram& d, Error& err) {
  if (Socks5Middleman) return false;
  auto known = s.UDPExchanges.Get(socks5::AddrKey(addr));
  if (!known) return false;
  auto [wire, eerr] = Seal(d);
  err = eerr ? eerr : (*known)->Send(wire);
  return true;
}

Result<Bytes> StreamClient::Seal(const socks5::Datagram& d) const {
  // Fragments are not reassembled.
  Bytes body;
  body.reserve(1 + d.DstAddr.size() + d.DstPort.size() + d.Data.size());
  body.push_back(d.Atyp);
  body.insert(body.end(), d.DstAddr.begin(), d.DstAddr.end());
  body.insert(body.end(), d.DstPort.begin(), d.DstPort.end());
  body.insert(body.end(), d.Data.begin(), d.Data.end());
  return Encrypt(body);
}

asio::awaitable<void> StreamClient::ReplyTask(std::shared_ptr<StreamClient> self,
                                              std::shared_ptr<socks5::Server> server,
                                              std::shared_ptr<socks5::UDPExchange> exchange) {
  toolbox::GaugeHold live(toolbox::GetGauge(self->mode_ + ".udp"));
  auto& remote = *exchange->RemoteConn;
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  for (;;) {
    // Zero means no deadline. Otherwise each read gets a fresh one, so the exchange lasts while
    // replies keep arriving within UDPDeadline.
    if (server->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(server->UDPDeadline));
    auto [n, err] = co_await remote.Read(buf);
    if (err) {
      toolbox::Log(err.Message());
      break;
    }
    // The address inside the reply is not used: the application gets its own address back.
    auto [d, derr] = self->Decrypt(std::span<uint8_t>(buf.data(), n));
    if (derr) {
      toolbox::Log(derr.Message());
      break;
    }
    if (auto serr = server->SendDatagramToClient(exchange->ClientAddr, d.data)) {
      toolbox::Log(serr.Message());
      break;
    }
  }
  // Every way out of the loop ends here. This is how a reply that fails to decrypt removes the
  // exchange from the engine's table, as the test's empty reply shows.
  server->CleanUpExchange(exchange);
}

// Uses the engine's TCP address for an HTTP front instead of SOCKS5. The opened callback stores
// the listener under mu_ so that Shutdown can close it.
asio::awaitable<Error> StreamClient::ListenAndServeHTTP() {
  auto self = shared_from_this();
  std::function<void(toolbox::TcpListener)> opened = [self](toolbox::TcpListener l) {
    std::lock_guard lock(self->mu_);
    self->TCPListen = l;
  };
  std::function<asio::awaitable<Error>(toolbox::TcpConn&)> handle = [self](toolbox::TcpConn& c) {
    return self->HTTPHandle(c);
  };
  co_return co_await ListenAndServeHTTPFront(Server->TCPAddr, TCPTimeout, TCPDeadline,
                                             std::move(opened), std::move(handle));
}

asio::awaitable<Error> StreamClient::HTTPHandle(toolbox::TcpConn& c) {
  HTTPUpstream upstream = [this](toolbox::TcpConn& app,
                                 const HTTPRequest& r) -> asio::awaitable<Error> {
    toolbox::GaugeHold live(toolbox::GetGauge(mode_ + ".tcp"));
    // The address is parsed, not resolved: a host name goes to the server as ATYP 3.
    auto dest = socks5::ParseAddress(r.Address);
    if (dest.err) co_return dest.err;
    auto [server, err] = co_await Open(dest);
    if (err) co_return err;
    // The application is answered only once the tunnel to the server is open.
    if (auto aerr = co_await AnswerConnect(app, r)) co_return aerr;
    // Any bytes the request already carries for upstream are written before relaying; nothing is
    // written when there are none.
    if (!r.Upstream().empty()) {
      if (auto werr = co_await server.Write(r.Upstream())) co_return werr;
    }
    co_await RelayClientSide(server, app, discard_iv_);
    co_return Error{};
  };
  co_return co_await ServeHTTPRequest(c, HTTPMiddleman.get(), upstream);
}

asio::awaitable<Result<CipherConn>> StreamClient::WrapCipherConn(toolbox::TcpConn c) {
  return WrapClientCipherConn(std::move(c), Password);
}

Result<Bytes> StreamClient::Encrypt(ByteView body) const {
  return EncryptDatagram(body, Password);
}

Result<StreamDatagram> StreamClient::Decrypt(std::span<uint8_t> cd) const {
  return DecryptDatagram(cd, Password);
}

// Stops the engine whether or not the front ever opened. When both fail, the engine's error is the
// one returned.
Error StreamClient::Shutdown() {
  Error front_err;
  {
    std::lock_guard lock(mu_);
    if (TCPListen) front_err = TCPListen->Close();
  }
  Error err = Server->Stop();
  return err ? err : front_err;
}

}  // namespace fenro
