// The raw SOCKS5 server mode: served directly by the engine, or forwarding each request to an
// upstream SOCKS5 server.
#include "fenro/socks5.h"

#include "socks5/client.h"
#include "socks5/util.h"
#include "toolbox/relay.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

const Error& ErrNoRemoteUDPAddress() {
  static const Error e = Error::New("Can not find remote udp address.");
  return e;
}

constexpr const char* kRUA = "RUA";

// The failure reply every client-side handler sends: REP 5 with the zero address of the
// request's family. Returns e, or the write error when the reply cannot be sent.
asio::awaitable<Error> FailureReply(const socks5::Request& r, toolbox::TcpConn& c, Error e) {
  if (auto werr = co_await socks5::NewFailureReply(r, socks5::RepConnectionRefused).WriteTo(c)) {
    co_return werr;
  }
  co_return e;
}

// The upstream relay address as text; an unspecified bound address (a server answering with
// 0.0.0.0 or ::) means "the address you reached me at".
std::string RelayAddress(const socks5::Reply& rep, const asio::ip::tcp::endpoint& upstream) {
  auto text = rep.Address();
  if (rep.Atyp == socks5::ATYPDomain) return text;
  if (std::all_of(rep.BndAddr.begin(), rep.BndAddr.end(), [](uint8_t b) { return b == 0; })) {
    uint16_t port = rep.BndPort.size() == 2 ? uint16_t(rep.BndPort[0] << 8 | rep.BndPort[1]) : 0;
    return toolbox::EndpointText(asio::ip::tcp::endpoint(upstream.address(), port));
  }
  return text;
}

// Replies from the upstream relay go back to the client with the client's own address in place
// of the upstream's header.
asio::awaitable<void> ForwardReplyLoop(std::shared_ptr<socks5::Server> s,
                                       std::shared_ptr<socks5::UDPExchange> ex) {
  toolbox::GaugeHold live(toolbox::GetGauge("socks5.udp"));
  struct CleanUp {
    socks5::Server& s;
    std::shared_ptr<socks5::UDPExchange>& ex;
    ~CleanUp() { s.CleanUpExchange(ex); }
  } clean_up{*s, ex};
  auto& remote = *ex->RemoteConn;
  toolbox::ReceiveBuffer buf(65536);
  for (;;) {
    if (s->UDPDeadline != 0) remote.SetDeadline(toolbox::DeadlineIn(s->UDPDeadline));
    auto [n, err] = co_await remote.Read(buf);
    if (err) {
      toolbox::Log(err.Message());
      co_return;
    }
    auto [d, perr] = socks5::NewDatagramFromBytes(toolbox::ByteView(buf.data(), n));
    if (perr) {
      toolbox::Log(perr.Message());
      co_return;
    }
    if (auto serr = s->SendDatagramToClient(ex->ClientAddr, d.Data)) {
      toolbox::Log(serr.Message());
      co_return;
    }
  }
}

}  // namespace

toolbox::Result<std::shared_ptr<Socks5Server>> NewSocks5Server(
    const std::string& addr, const std::string& ip, const std::string& userName,
    const std::string& password, int tcpTimeout, int tcpDeadline, int udpDeadline,
    int udpSessionTime) {
  auto [server, err] = socks5::NewClassicServer(addr, ip, userName, password, tcpTimeout,
                                                tcpDeadline, udpDeadline, udpSessionTime);
  if (err) return {nullptr, err};
  auto s = std::make_shared<Socks5Server>();
  s->Server = std::move(server);
  s->TCPTimeout = tcpTimeout;
  s->TCPDeadline = tcpDeadline;
  s->UDPDeadline = udpDeadline;
  s->UDPSessionTime = udpSessionTime;
  return {std::move(s), {}};
}

void Socks5Server::SetSocks5Middleman(std::shared_ptr<plugin::Socks5Middleman> m) {
  Socks5Middleman = std::move(m);
}

asio::awaitable<Error> Socks5Server::ListenAndServe() { co_return co_await Server->Run(nullptr); }

asio::awaitable<Error> Socks5Server::ListenAndForward(std::string addr, std::string username,
                                                      std::string password) {
  ForwardAddress = std::move(addr);
  ForwardUserName = std::move(username);
  ForwardPassword = std::move(password);
  co_return co_await Server->Run(shared_from_this());
}

Error Socks5Server::Shutdown() { return Server->Stop(); }

asio::awaitable<Error> Socks5Server::TCPHandle(socks5::Server& s, toolbox::TcpConn& c,
                                               socks5::Request& r) {
  if (Socks5Middleman) {
    auto [done, err] = co_await Socks5Middleman->TCPHandle(s, c, r);
    if (err && done) co_return err;
    if (err) co_return co_await FailureReply(r, c, err);
    if (done) co_return Error{};
  }
  auto [client, cerr] = socks5::NewClient(ForwardAddress, ForwardUserName, ForwardPassword,
                                          TCPTimeout, TCPDeadline, UDPDeadline);
  if (cerr) co_return cerr;
  // client owns the upstream connection from here and closes it on every way out.
  if (auto err = co_await client.Negotiate()) co_return co_await FailureReply(r, c, err);
  socks5::Request upstream_request = r;
  if (r.Cmd == socks5::CmdUDP) {
    // The client's announced address means nothing to the upstream: datagrams reach it from
    // this server.
    static const uint8_t zero[16] = {};
    bool v4 = r.Atyp == socks5::ATYPIPv4 || r.Atyp == socks5::ATYPDomain;
    upstream_request = socks5::NewRequest(r.Cmd, v4 ? socks5::ATYPIPv4 : socks5::ATYPIPv6,
                                          toolbox::ByteView(zero, v4 ? 4 : 16),
                                          toolbox::ByteView(zero, 2));
  }
  auto [reply, rerr] = co_await client.Request(upstream_request);
  if (rerr) co_return co_await FailureReply(r, c, rerr);
  if (r.Cmd == socks5::CmdConnect) {
    auto [local, lerr] = client.TCPConn.LocalEndpoint();
    if (lerr) co_return co_await FailureReply(r, c, lerr);
    auto b = socks5::EndpointBlock(local.address(), local.port());
    reply.Atyp = b.Atyp;
    reply.BndAddr = b.Addr;
    reply.BndPort = b.Port;
    if (auto werr = co_await reply.WriteTo(c)) co_return werr;
    co_await toolbox::Relay(c, client.TCPConn);
    co_return Error{};
  }
  if (r.Cmd != socks5::CmdUDP) co_return co_await FailureReply(r, c, socks5::ErrUnsupportCmd());
  // Stored before the client hears back, so its first datagram finds it.
  if (!Cache.Get(kRUA)) Cache.Set(kRUA, RelayAddress(reply, client.TCPAddr));
  co_return co_await s.AssociateUDP(c, r);
}

asio::awaitable<Error> Socks5Server::UDPHandle(socks5::Server& s,
                                               const asio::ip::udp::endpoint& addr,
                                               socks5::Datagram& d) {
  if (Socks5Middleman) {
    auto [done, err] = co_await Socks5Middleman->UDPHandle(s, addr, d);
    if (err || done) co_return err;
  }
  auto key = socks5::AddrKey(addr);
  if (auto ex = s.UDPExchanges.Get(key)) co_return (*ex)->Send(d.Bytes());
  auto rua = Cache.Get(kRUA);
  if (!rua) co_return ErrNoRemoteUDPAddress();
  auto [remote, err] = co_await socks5::Dial->DialUDP(*rua);
  if (err) co_return err;
  auto ex = socks5::NewUDPExchange(addr, std::move(remote));
  // A failed first send leaves nothing behind: the socket closes with ex.
  if (auto serr = ex->Send(d.Bytes())) co_return serr;
  s.UDPExchanges.Set(key, ex);
  auto executor = ex->RemoteConn->get_executor();
  toolbox::Spawn(executor, ForwardReplyLoop(s.shared_from_this(), std::move(ex)));
  co_return Error{};
}

}  // namespace fenro
