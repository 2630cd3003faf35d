// The SOCKS5 server engine: construction, the two listener loops, negotiation, request checks
// and the UDP association rule.
#include "socks5/server.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "socks5/client.h"
#include "socks5/util.h"
#include "toolbox/address.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace socks5 {

namespace {

using namespace asio::experimental::awaitable_operators;
using toolbox::kTuple;

asio::ip::address Unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Keep-alive and deadline are set before any byte is read, so the deadline already covers
// negotiation.
asio::awaitable<Error> Session(Server& s, TcpConn& c) {
  if (s.TCPTimeout != 0) {
    if (auto err = c.SetKeepAlive(s.TCPTimeout)) co_return err;
  }
  if (s.TCPDeadline != 0) c.SetDeadline(toolbox::DeadlineIn(s.TCPDeadline));
  if (auto err = co_await s.Negotiate(c)) co_return err;
  auto [r, err] = co_await s.GetRequest(c);
  if (err) co_return err;
  // The handler is fetched after the request and held by this task, so a concurrent Stop that
  // clears Handle cannot free it mid-session.
  std::shared_ptr<Handler> handler = s.CurrentHandler();
  co_return co_await handler->TCPHandle(s, c, r);
}

// One accepted connection; it is closed when this task ends, whichever way.
asio::awaitable<void> ServeConn(std::shared_ptr<Server> s, TcpConn c) {
  // live spans the whole task, including the close below.
  toolbox::GaugeHold live(toolbox::GetGauge("socks5.tcp"));
  Error err = co_await Session(*s, c);
  // Closed on every path, success or error; the error, if any, is only logged.
  c.Close();
  if (err) toolbox::Log(err.Message());
}

asio::awaitable<void> HandleDatagram(std::shared_ptr<Server> s, asio::ip::udp::endpoint from,
                                     Datagram d) {
  std::shared_ptr<Handler> handler = s->CurrentHandler();
  if (auto err = co_await handler->UDPHandle(*s, from, d)) toolbox::Log(err.Message());
}

asio::awaitable<Error> UDPLoop(std::shared_ptr<Server> s, std::shared_ptr<toolbox::UdpConn> u) {
  // Parsed datagrams own their bytes, so one receive buffer serves the whole loop.
  toolbox::ReceiveBuffer buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [n, err] = co_await u->ReadFrom(buf, from);
    // A receive error closes the shared socket and ends the loop; RunUDPServer returns that error.
    if (err) {
      u->Close();
      co_return err;
    }
    // The source check comes before parsing, so datagrams from addresses without an association
    // are never parsed.
    if (!s->UDPAllowed(from.address())) {
      toolbox::Log("Drop UDP datagram from " + AddrKey(from) +
                   ": no authenticated UDP ASSOCIATE from that address");
      continue;
    }
    auto [d, perr] = NewDatagramFromBytes(ByteView(buf.data(), n));
    if (perr) {
      toolbox::Log(perr.Message());
      continue;
    }
    // Fragmented datagrams are dropped, not reassembled; only Frag 0 reaches a handler.
    if (d.Frag != 0) {
      toolbox::Log("Ignore frag " + std::to_string(d.Frag));
      continue;
    }
    Error herr;
    // The fast path runs on this receiving task; when it declines, the datagram is moved into a
    // task of its own so the loop can go back to reading.
    if (s->CurrentHandler()->UDPHandleNow(*s, from, d, herr)) {
      if (herr) toolbox::Log(herr.Message());
      continue;
    }
    toolbox::Spawn(toolbox::LocalExecutor(), HandleDatagram(s, from, std::move(d)));
  }
}

// Returns when the client closes the control connection (or it fails or passes its deadline).
// RFC 1928: an association ends when its TCP connection does.
asio::awaitable<void> WaitClosed(TcpConn& c) {
  uint8_t buf[512];
  for (;;) {
    // Any bytes the client sends on the control connection are read and discarded; only an error
    // ends the wait.
    auto [n, err] = co_await c.Read(buf);
    if (err) co_return;
  }
}

// Counts an authenticated association holder for as long as it lives.
class HolderGuard {
 public:
  // release runs once, from the destructor; copying is deleted so it cannot run twice.
  HolderGuard(std::function<void()> release) : release_(std::move(release)) {}
  HolderGuard(const HolderGuard&) = delete;
  HolderGuard& operator=(const HolderGuard&) = delete;
  ~HolderGuard() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

}  // namespace

std::string AddrKey(const asio::ip::udp::endpoint& ep) { return toolbox::EndpointText(ep); }

bool Handler::UDPHandleNow(Server&, const asio::ip::udp::endpoint&, Datagram&, Error&) {
  return false;
}

Result<std::shared_ptr<Server>> NewClassicServer(const std::string& addr, const std::string& ip,
                                                 const std::string& username,
                                                 const std::string& password, int tcpTimeout,
                                                 int tcpDeadline, int udpDeadline,
                                                 int udpSessionTime) {
  using R = Result<std::shared_ptr<Server>>;
  auto [hp, err] = toolbox::SplitHostPort(addr);
  if (err) return R{nullptr, err};
  auto [taddr, terr] = toolbox::ResolveTCPAddr(addr);
  if (terr) return R{nullptr, terr};
  auto [uaddr, uerr] = toolbox::ResolveUDPAddr(addr);
  if (uerr) return R{nullptr, uerr};
  auto [saddr, serr] = toolbox::ResolveUDPAddr(toolbox::JoinHostPort(ip, hp.port));
  if (serr) return R{nullptr, serr};
  auto s = std::make_shared<Server>();
  s->UserName = username;
  s->Password = password;
  // Credentials count only when both are non-empty; one alone leaves method 0 and no check.
  s->Method = (!username.empty() && !password.empty()) ? MethodUsernamePassword : MethodNone;
  s->SupportedCommands = {CmdConnect, CmdUDP};
  s->TCPAddr = taddr;
  s->UDPAddr = uaddr;
  s->ServerAddr = saddr;
  s->TCPDeadline = tcpDeadline;
  s->TCPTimeout = tcpTimeout;
  s->UDPDeadline = udpDeadline;
  s->UDPSessionTime = udpSessionTime;
  return R{std::move(s), {}};
}

asio::awaitable<Error> Server::Run(std::shared_ptr<Handler> handler) {
  {
    std::lock_guard lock(mu_);
    Handle = handler;
    // A null handler is replaced under the lock, so callers of CurrentHandler never get an empty
    // pointer.
    if (!Handle) Handle = std::make_shared<DefaultHandle>();
  }
  auto self = shared_from_this();
  // Named, not temporaries: GCC 12 may destroy temporaries of a co_await expression twice.
  auto tcp = RunTCPServer();
  auto udp = RunUDPServer();
  // self is passed along so the server outlives both listener tasks.
  Error err = co_await toolbox::FirstOf(std::move(tcp), std::move(udp), self);
  co_return err;
}

std::shared_ptr<Handler> Server::CurrentHandler() {
  std::lock_guard lock(mu_);
  if (!Handle) Handle = std::make_shared<DefaultHandle>();
  return Handle;
}

asio::awaitable<Error> Server::RunTCPServer() {
  auto [listener, err] =
      toolbox::TcpListener::Listen(TCPAddr, TCPTimeout, toolbox::FirstWord::kClient);
  if (err) co_return err;
  {
    std::lock_guard lock(mu_);
    TCPListen = listener;
    // If Stop ran before the listener existed, stopped_ makes it close at once, so Serve returns
    // instead of serving after Stop.
    if (stopped_) listener.Close();
  }
  // The function only builds the task; the task owns copies of what it needs. Kept as a named
  // local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  std::function<asio::awaitable<void>(TcpConn)> serve = [self = shared_from_this()](TcpConn c) {
    return ServeConn(self, std::move(c));
  };
  Error serr = co_await listener.Serve(std::move(serve));
  listener.Close();
  co_return serr;
}

asio::awaitable<Error> Server::RunUDPServer() {
  auto [conn, err] = toolbox::ListenUDP(UDPAddr);
  if (err) co_return err;
  auto u = std::make_shared<toolbox::UdpConn>(std::move(conn));
  {
    std::lock_guard lock(mu_);
    UDPConn = u;
    // Same check as on the TCP side: a Stop that came first closes the socket right away.
    if (stopped_) u->Close();
  }
  // The socket is read on its own strand.
  auto loop = UDPLoop(shared_from_this(), u);
  // The loop runs on the socket's executor, and this task waits for its error.
  Error lerr = co_await asio::co_spawn(u->get_executor(), std::move(loop), asio::use_awaitable);
  co_return lerr;
}

Error Server::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Running tasks hold their own reference; dropping ours breaks the cycle server -> handler
  // -> mode -> server.
  Handle.reset();
  Error terr, uerr;
  if (TCPListen) terr = TCPListen->Close();
  if (UDPConn) uerr = UDPConn->Close();
  // Both are closed even when the first fails; the TCP error wins when both fail.
  return terr ? terr : uerr;
}

asio::awaitable<Error> Server::Negotiate(TcpConn& c) {
  auto [rq, err] = co_await NewNegotiationRequestFrom(c);
  if (err) co_return err;
  bool offered = false;
  // The client may offer several methods and only has to include the configured one, e.g. offering
  // 0 and 2 passes when Method is 2.
  for (uint8_t m : rq.Methods) offered = offered || m == Method;
  if (!offered) {
    // The refusal reply is sent before the error is returned, so the client learns why the
    // connection ends.
    if (auto werr = co_await NewNegotiationReply(MethodUnsupportAll).WriteTo(c)) co_return werr;
    co_return ErrUnsupportMethod();
  }
  if (auto werr = co_await NewNegotiationReply(Method).WriteTo(c)) co_return werr;
  if (Method != MethodUsernamePassword) co_return Error{};
  auto [up, uerr] = co_await NewUserPassNegotiationRequestFrom(c);
  if (uerr) co_return uerr;
  // Evaluate both comparisons so the answer's timing says nothing about which part was wrong.
  bool name_ok = SecretEqual(up.Uname, UserName);
  bool pass_ok = SecretEqual(up.Passwd, Password);
  if (!(name_ok && pass_ok)) {
    if (auto werr = co_await NewUserPassNegotiationReply(UserPassStatusFailure).WriteTo(c)) {
      co_return werr;
    }
    co_return ErrUserPassAuth();
  }
  co_return co_await NewUserPassNegotiationReply(UserPassStatusSuccess).WriteTo(c);
}

asio::awaitable<Result<Request>> Server::GetRequest(TcpConn& c) {
  auto [r, err] = co_await NewRequestFrom(c);
  if (err) co_return Result<Request>{{}, err};
  for (uint8_t cmd : SupportedCommands) {
    if (cmd == r.Cmd) co_return Result<Request>{std::move(r), {}};
  }
  // An unsupported command gets a failure reply built from the request before the error is
  // returned.
  if (auto werr = co_await NewFailureReply(r, RepCommandNotSupported).WriteTo(c)) {
    co_return Result<Request>{{}, werr};
  }
  co_return Result<Request>{{}, ErrUnsupportCmd()};
}

asio::awaitable<Error> Server::AssociateUDP(TcpConn& c, const Request& r) {
  // Registered before the reply goes out, so the client's first datagram already finds it.
  std::optional<HolderGuard> holder;
  // Only with credentials: the peer's address, unmapped, is counted in associated_ until holder is
  // destroyed, on any return path below.
  if (Method == MethodUsernamePassword) {
    auto [peer, perr] = c.RemoteEndpoint();
    if (perr) co_return perr;
    auto ip = Unmapped(peer.address());
    AddAssociated(ip);
    holder.emplace([this, ip] { RemoveAssociated(ip); });
  }
  auto [announced, err] = co_await r.UDP(c, ServerAddr);
  if (err) co_return err;
  // Port 0 gives no key to wait under, so the control connection is held for UDPSessionTime
  // seconds or until the client closes it.
  if (announced.port() == 0) {
    co_await (toolbox::Sleep(std::chrono::seconds(UDPSessionTime)) || WaitClosed(c));
    co_return Error{};
  }
  auto key = AddrKey(announced);
  // A channel of capacity 1, so one pending wake-up is kept even if it arrives before the wait
  // starts.
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
  TCPUDPAssociate.Set(key, wakeup);
  co_await (wakeup->async_receive(kTuple) || WaitClosed(c));
  // DeleteIf removes the entry only while it is still this wakeup, so a newer association under
  // the same key stays.
  TCPUDPAssociate.DeleteIf(key, wakeup);
  co_return Error{};
}

void Server::WakeUDPAssociation(const asio::ip::udp::endpoint& client) {
  // Looked up under the same AddrKey text that AssociateUDP stored.
  if (auto w = TCPUDPAssociate.Get(AddrKey(client))) {
    // A full queue already holds a wake-up; nobody waiting is fine too.
    (*w)->try_send(asio::error_code{}, 0);
  }
}

void Server::CleanUpExchange(const std::shared_ptr<UDPExchange>& exchange) {
  if (!exchange) return;
  WakeUDPAssociation(exchange->ClientAddr);
  UDPExchanges.DeleteIf(AddrKey(exchange->ClientAddr), exchange);
  if (exchange->RemoteConn) exchange->RemoteConn->Close();
}

Error Server::SendToClient(const asio::ip::udp::endpoint& client, ByteView data) {
  // The pointer is copied under the lock and the send happens outside it, so a slow send never
  // holds mu_.
  std::shared_ptr<toolbox::UdpConn> u;
  {
    std::lock_guard lock(mu_);
    u = UDPConn;
  }
  if (!u) return toolbox::ErrClosed();
  return u->SendToNow(data, client);
}

Error Server::SendDatagramToClient(const asio::ip::udp::endpoint& client, ByteView data) {
  auto block = EndpointBlock(client.address(), client.port());
  return SendToClient(client, NewDatagram(block.Atyp, block.Addr, block.Port, data).Bytes());
}

bool Server::UDPAllowed(const asio::ip::address& ip) {
  // Without credentials every source passes and the lock is not taken.
  if (Method != MethodUsernamePassword) return true;
  std::lock_guard lock(mu_);
  auto it = associated_.find(Unmapped(ip));
  return it != associated_.end() && it->second > 0;
}

void Server::AddAssociated(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  ++associated_[ip];
}

void Server::RemoveAssociated(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  auto it = associated_.find(ip);
  // Each holder adds one and the entry is erased when the last one leaves, e.g. two associations
  // from one address keep it allowed until both end.
  if (it != associated_.end() && --it->second <= 0) associated_.erase(it);
}

}  // namespace socks5
