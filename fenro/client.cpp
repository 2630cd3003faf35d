// The encrypted protocol's client: SOCKS5 and HTTP requests carried to the server.
#include "fenro/client.h"

#include <cstring>

#include "fenro/util.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

// Holds a whole UDP datagram (at most 65535 bytes), so one Read in ReplyTask takes any reply from
// the server at once.
constexpr size_t kDatagramBuffer = 65536;

// Lays out a SOCKS5-style address block: the atyp byte, the address bytes as given, then the two
// port bytes unchanged. For example, atyp 1 with a 4-byte IPv4 address gives a 7-byte block. TCP
// first frames and every datagram start with one.
Bytes AddressBlock(uint8_t atyp, ByteView addr, ByteView port) {
  Bytes block{atyp};
  block.insert(block.end(), addr.begin(), addr.end());
  block.insert(block.end(), port.begin(), port.end());
  return block;
}

}  // namespace

asio::awaitable<Result<ServerStream>> OpenServerStream(const std::string& server, ByteView password,
                                                       ByteView addressBlock,
                                                       plugin::TokenGetter* getter, int tcpTimeout,
                                                       int tcpDeadline) {
  using R = Result<ServerStream>;
  // The token is added before dialing, so a failing token source returns without opening a
  // connection.
  auto [payload, terr] = WithToken(getter, addressBlock);
  if (terr) co_return R{{}, terr};
  auto dialed = co_await Dial->DialTCP(server);
  if (dialed.err) co_return R{{}, dialed.err};
  ServerStream s;
  s.Conn = std::move(dialed.value);
  if (auto err = ApplyTimeouts(s.Conn, tcpTimeout, tcpDeadline)) co_return R{{}, err};
  // PrepareKey gives a key and the salt it came from; the salt leads the flight so the server can
  // derive the same key.
  auto [ks, perr] = PrepareKey(password);
  if (perr) co_return R{{}, perr};
  auto sealer = FrameSealer::New(ks.key, ks.salt);
  if (sealer.err) co_return R{{}, sealer.err};
  s.Sealer = std::move(sealer.value);
  // Salt and first frame leave together, and with the application's first bytes when they
  // follow soon, so the request is one segment on the wire.
  Bytes plain = toolbox::ToBytes(Timestamp());
  plain.insert(plain.end(), payload.begin(), payload.end());
  // The whole request must fit one frame; if timestamp plus token and address block exceed
  // kMaxFramePayload, the call fails before anything is written.
  if (plain.size() > kMaxFramePayload) co_return R{{}, ErrShortRequest()};
  // Flight layout: salt, then the sealed length block, the sealed plain and one tag. A 20-byte
  // plain takes kSaltSize + kLengthBlockSize + 20 + kTagSize bytes.
  Bytes flight(kSaltSize + kLengthBlockSize + plain.size() + kTagSize);
  std::memcpy(flight.data(), ks.salt.data(), kSaltSize);
  // SealFrame fills the space after the salt, which was sized for exactly one frame holding plain.
  if (auto err = s.Sealer.SealFrame(flight.data() + kSaltSize, plain)) co_return R{{}, err};
  // Nothing is written yet: the sealer keeps the flight for up to kOpeningWait so it can go out
  // together with the first application bytes, or alone after that.
  s.Sealer.HoldOpening(std::move(flight), kOpeningWait);
  co_return R{std::move(s), {}};
}

asio::awaitable<void> RelayThroughServer(TcpConn& plain, ServerStream& stream, ByteView password,
                                         int tcpDeadline) {
  TcpConn& server = stream.Conn;
  auto to_server = [&]() -> asio::awaitable<void> {
    co_await SealCopy(plain, server, stream.Sealer, tcpDeadline);
    // When plain's side ends or the copy fails, closing the server connection also ends the
    // reading direction, so Both below can return.
    server.Close();
  };
  auto from_server = [&]() -> asio::awaitable<void> {
    // The server's answer starts with its own salt, and the reply key comes from the password and
    // that salt, not from the request's salt.
    uint8_t salt[kSaltSize];
    // A server that closes before sending a whole salt ends this direction without logging.
    if (co_await server.ReadFull(salt)) co_return;
    auto [key, kerr] = GetKey(password, salt);
    if (kerr) {
      toolbox::Log(kerr.Message());
      co_return;
    }
    auto opener = FrameOpener::New(key, salt);
    if (opener.err) {
      toolbox::Log(opener.err.Message());
      co_return;
    }
    // When the server's side has ended, let the application see the end of the answer.
    if (co_await OpenCopy(server, plain, opener.value, tcpDeadline) == toolbox::ErrEOF()) {
      plain.CloseWrite();
    }
  };
  // Both runs the upload and the download at the same time and returns once both have finished.
  co_await toolbox::Both(to_server(), from_server());
  server.Close();
}

toolbox::Result<std::shared_ptr<Client>> NewClient(const std::string& addr, const std::string& ip,
                                                   const std::string& server,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline,
                                                   int udpSessionTime) {
  // Empty user name and password leave the engine without authentication. udpSessionTime goes only
  // to the engine, and the client keeps its own copy of UDPDeadline.
  auto [engine, err] = socks5::NewClassicServer(addr, ip, "", "", tcpTimeout, tcpDeadline,
                                                udpDeadline, udpSessionTime);
  if (err) return {nullptr, err};
  auto c = std::make_shared<Client>();
  c->Server = engine;
  c->RemoteAddr = server;
  // The same password bytes key the TCP frames and every datagram Encrypt and Decrypt.
  c->Password = toolbox::ToBytes(password);
  c->TCPTimeout = tcpTimeout;
  c->TCPDeadline = tcpDeadline;
  c->UDPDeadline = udpDeadline;
  return {c, {}};
}

// These setters assign without mu_, so they must run before serving, because handlers read these
// fields from other tasks.
void Client::SetTokenGetter(std::shared_ptr<plugin::TokenGetter> getter) {
  TokenGetter = std::move(getter);
}
void Client::SetSocks5Middleman(std::shared_ptr<plugin::Socks5Middleman> m) {
  Socks5Middleman = std::move(m);
}
void Client::SetHTTPMiddleman(std::shared_ptr<plugin::HTTPMiddleman> m) {
  HTTPMiddleman = std::move(m);
}

asio::awaitable<Error> Client::ListenAndServe() {
  // The engine holds the client through a shared pointer, which keeps it alive while handlers run.
  std::shared_ptr<socks5::Handler> self = shared_from_this();
  Error err = co_await Server->Run(self);
  co_return err;
}

asio::awaitable<Error> Client::ListenAndServeHTTP() {
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto self = shared_from_this();
  // The listener is stored under mu_ because Shutdown and HTTPListenAddr may read TCPListen from
  // other threads.
  std::function<void(toolbox::TcpListener)> opened = [self](toolbox::TcpListener l) {
    std::lock_guard lock(self->mu_);
    self->TCPListen = std::move(l);
  };
  // Each handler captures self, so the client outlives every HTTP connection it serves.
  std::function<asio::awaitable<Error>(TcpConn&)> handle = [self](TcpConn& c) {
    return self->HTTPHandle(c);
  };
  Error err = co_await ListenAndServeHTTPFront(Server->TCPAddr, TCPTimeout, TCPDeadline,
                                               std::move(opened), std::move(handle));
  co_return err;
}

// The engine's error wins. The listener's close error is returned only when the engine stopped
// cleanly.
Error Client::Shutdown() {
  Error err = Server->Stop();
  std::lock_guard lock(mu_);
  if (TCPListen) {
    Error lerr = TCPListen->Close();
    if (!err) err = lerr;
  }
  return err;
}

asio::ip::tcp::endpoint Client::HTTPListenAddr() {
  std::lock_guard lock(mu_);
  // Before the HTTP front has opened, the answer is a default endpoint.
  return TCPListen ? TCPListen->LocalEndpoint() : asio::ip::tcp::endpoint{};
}

asio::awaitable<Error> Client::TCPHandle(socks5::Server& s, TcpConn& c, socks5::Request& r) {
  // An error the middleman marked handled is returned as is, and an unhandled error first gets a
  // SOCKS5 error reply. A clean handled request ends here, and anything else falls through.
  if (Socks5Middleman) {
    auto h = co_await Socks5Middleman->TCPHandle(s, c, r);
    if (h.err) co_return h.handled ? h.err : co_await ErrorReply(r, c, h.err);
    if (h.handled) co_return Error{};
  }
  if (r.Cmd == socks5::CmdUDP) co_return co_await s.AssociateUDP(c, r);
  // Commands other than CONNECT and UDP ASSOCIATE are refused by returning the error, with no
  // reply written here.
  if (r.Cmd != socks5::CmdConnect) co_return socks5::ErrUnsupportCmd();

  // Host names travel unresolved: the server resolves them.
  auto opened =
      co_await OpenServerStream(RemoteAddr, Password, AddressBlock(r.Atyp, r.DstAddr, r.DstPort),
                                TokenGetter.get(), TCPTimeout, TCPDeadline);
  if (opened.err) co_return co_await ErrorReply(r, c, opened.err);
  ServerStream stream = std::move(opened.value);
  // Success goes out before the server has reached the destination; if it cannot, the
  // application sees the connection close.
  auto local = socks5::LocalAddressBlock(stream.Conn);
  if (local.err) co_return co_await ErrorReply(r, c, local.err);
  auto reply = socks5::NewReply(socks5::RepSuccess, local.Atyp, local.Addr, local.Port);
  if (auto err = co_await reply.WriteTo(c)) co_return err;

  // Counts this connection in the "client.tcp" gauge for as long as the relay runs; the debug
  // gauges page lists it.
  toolbox::GaugeHold live(toolbox::GetGauge("client.tcp"));
  co_await RelayThroughServer(c, stream, Password, TCPDeadline);
  co_return Error{};
}

asio::awaitable<Error> Client::UDPHandle(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                                         socks5::Datagram& d) {
  // A middleman sees every datagram. An error, or a datagram it handled, ends the call here.
  if (Socks5Middleman) {
    auto h = co_await Socks5Middleman->UDPHandle(s, addr, d);
    if (h.err || h.handled) co_return h.err;
  }
  // Each application UDP endpoint has one exchange, with its own UDP socket to the server.
  std::string key = socks5::AddrKey(addr);
  if (auto found = s.UDPExchanges.Get(key)) co_return SendDatagram(**found, d);

  auto dialed = co_await Dial->DialUDP(RemoteAddr);
  if (dialed.err) co_return dialed.err;
  auto exchange = socks5::NewUDPExchange(addr, std::move(dialed.value));
  // The exchange is registered only after its first datagram went out; on failure its socket is
  // closed and no map entry is left behind.
  if (auto err = SendDatagram(*exchange, d)) {
    exchange->RemoteConn->Close();
    co_return err;
  }
  s.UDPExchanges.Set(key, exchange);
  // ReplyTask holds shared pointers to the client, the engine and the exchange, so all three
  // outlive the handler while replies are read.
  toolbox::Spawn(exchange->RemoteConn->get_executor(),
                 ReplyTask(shared_from_this(), s.shared_from_this(), exchange));
  co_return Error{};
}

bool Client::UDPHandleNow(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                          socks5::Datagram& d, Error& err) {
  // The synchronous path is declined whenever a middleman is set, so the middleman still sees
  // every datagram through UDPHandle.
  if (Socks5Middleman) return false;
  auto found = s.UDPExchanges.Get(socks5::AddrKey(addr));
  if (!found) return false;
  err = SendDatagram(**found, d);
  return true;
}

Error Client::SendDatagram(const socks5::UDPExchange& exchange, const socks5::Datagram& d) {
  // Each datagram becomes one sealed packet: the address block, then the data, wrapped with a
  // token, then encrypted with the password.
  Bytes payload = AddressBlock(d.Atyp, d.DstAddr, d.DstPort);
  payload.insert(payload.end(), d.Data.begin(), d.Data.end());
  // The token source is asked once per datagram.
  auto [plain, terr] = WithToken(TokenGetter.get(), payload);
  if (terr) return terr;
  auto [sealed, eerr] = Encrypt(Password, plain);
  if (eerr) return eerr;
  return exchange.Send(sealed);
}

asio::awaitable<void> Client::ReplyTask(std::shared_ptr<Client> self,
                                        std::shared_ptr<socks5::Server> engine,
                                        std::shared_ptr<socks5::UDPExchange> exchange) {
  toolbox::GaugeHold live(toolbox::GetGauge("client.udp"));
  auto& remote = *exchange->RemoteConn;
  toolbox::ReceiveBuffer buf(kDatagramBuffer);
  for (;;) {
    // The deadline is renewed before every read, so the exchange ends after engine->UDPDeadline of
    // silence; zero means reads wait without limit.
    if (engine->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(engine->UDPDeadline));
    auto [n, err] = co_await remote.Read(buf);
    if (err) break;
    // Only the data is used: the reply goes to the application under its own address.
    auto [opened, derr] = co_await Decrypt(self->Password, ByteView(buf.data(), n), nullptr);
    if (derr) {
      toolbox::Log(derr.Message());
      break;
    }
    // The loop ends when a datagram cannot be delivered to the application.
    if (engine->SendDatagramToClient(exchange->ClientAddr, opened.data)) break;
  }
  // Cleanup runs on every exit: a read error, a failure to decrypt, or a failure to send.
  engine->CleanUpExchange(exchange);
}

asio::awaitable<Error> Client::HTTPHandle(TcpConn& c) {
  HTTPUpstream upstream = [this](TcpConn& conn, const HTTPRequest& r) {
    return HTTPUpstreamFor(conn, r);
  };
  Error err = co_await ServeHTTPRequest(c, HTTPMiddleman.get(), upstream);
  co_return err;
}

asio::awaitable<Error> Client::HTTPUpstreamFor(TcpConn& c, const HTTPRequest& r) {
  auto target = socks5::ParseAddress(r.Address);
  if (target.err) co_return target.err;
  auto opened = co_await OpenServerStream(RemoteAddr, Password,
                                          AddressBlock(target.Atyp, target.Addr, target.Port),
                                          TokenGetter.get(), TCPTimeout, TCPDeadline);
  if (opened.err) co_return opened.err;
  ServerStream stream = std::move(opened.value);
  // For CONNECT the proxy answers the application itself, once the server stream is open but
  // before the destination is reached. Other methods send the request's upstream form as the first
  // data frame.
  if (r.IsConnect()) {
    if (auto err = co_await AnswerConnect(c, r)) co_return err;
  } else if (auto err = co_await stream.Sealer.SendFrame(stream.Conn, r.Upstream(), false)) {
    co_return err;
  }
  toolbox::GaugeHold live(toolbox::GetGauge("client.tcp"));
  co_await RelayThroughServer(c, stream, Password, TCPDeadline);
  co_return Error{};
}

}  // namespace fenro
