// SOCKS5-to-HTTP converter: the shared HTTP front with a SOCKS5 proxy as its way out.
#include "fenro/socks5tohttp.h"

#include "fenro/http_front.h"
#include "fenro/splice.h"
#include "fenro/util.h"
#include "socks5/socks5.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

using toolbox::Result;
using toolbox::TcpConn;

// Turns a SOCKS5 reply code into the text carried by the dialer's error. Any code not listed keeps
// its number, so 10 gives "unknown reply code 10".
std::string ReplyText(uint8_t rep) {
  switch (rep) {
    case socks5::RepServerFailure: return "general SOCKS server failure";
    case socks5::RepNotAllowed: return "connection not allowed by ruleset";
    case socks5::RepNetworkUnreachable: return "network unreachable";
    case socks5::RepHostUnreachable: return "host unreachable";
    case socks5::RepConnectionRefused: return "connection refused";
    case socks5::RepTTLExpired: return "TTL expired";
    case socks5::RepCommandNotSupported: return "command not supported";
    case socks5::RepAddressNotSupported: return "address type not supported";
    default: return "unknown reply code " + std::to_string(rep);
  }
}

// Method negotiation (no authentication) and CONNECT on a fresh connection to the proxy.
asio::awaitable<Error> Handshake(TcpConn& c, const std::string& address) {
  // A target that fails to parse returns before any byte goes to the proxy.
  auto block = socks5::ParseAddress(address);
  if (block.err) co_return block.err;
  // The greeting offers one method only, no authentication. A proxy that picks anything else, such
  // as 0xFF, is refused below.
  static constexpr uint8_t kHello[] = {socks5::Ver, 1, socks5::MethodNone};
  if (auto err = co_await c.Write(kHello)) co_return err;
  // The proxy answers with two bytes: its version, then the method it chose.
  uint8_t chosen[2];
  if (auto err = co_await c.ReadFull(chosen)) co_return err;
  if (chosen[0] != socks5::Ver) co_return Error::New("unexpected protocol version " +
                                                     std::to_string(chosen[0]));
  if (chosen[1] != socks5::MethodNone) co_return Error::New("no acceptable authentication methods");
  auto request = socks5::NewRequest(socks5::CmdConnect, block.Atyp, block.Addr, block.Port);
  if (auto err = co_await request.WriteTo(c)) co_return err;
  // A failed read ends the handshake before the reply code is looked at.
  auto [reply, err] = co_await socks5::NewReplyFrom(c);
  if (err) co_return err;
  if (reply.Rep != socks5::RepSuccess) co_return Error::New(ReplyText(reply.Rep));
  co_return Error{};
}

}  // namespace

asio::awaitable<Result<TcpConn>> Socks5Dialer::DialTCP(std::string address) {
  using R = Result<TcpConn>;
  auto fail = [&](const Error& why) {
    return R{{}, Error::New("socks connect tcp " + Proxy + "->" + address + ": " + why.Message())};
  };
  // The limit is fixed before dialing, so the handshake gets only what the connect left of
  // Timeout, not a fresh period.
  auto limit = toolbox::DeadlineIn(Timeout.count());
  toolbox::Dial direct(Timeout);
  auto [c, err] = co_await direct.DialTCP(Proxy);
  if (err) co_return fail(err);
  if (KeepAlive != 0) {
    if (auto kerr = c.SetKeepAlive(KeepAlive)) co_return fail(kerr);
  }
  // A proxy that accepts but never answers must not hold the request forever.
  c.SetDeadline(limit);
  if (auto herr = co_await Handshake(c, address)) co_return fail(herr);
  // Cleared on success, so the returned connection carries no deadline and its user sets its own.
  c.SetDeadline({});
  co_return R{std::move(c), {}};
}

// Always fails, whatever the address.
asio::awaitable<Result<toolbox::UdpConn>> Socks5Dialer::DialUDP(std::string address) {
  co_return Result<toolbox::UdpConn>{
      {}, Error::New("socks connect udp " + Proxy + "->" + address + ": network not implemented")};
}

toolbox::Result<std::shared_ptr<Socks5ToHTTP>> NewSocks5ToHTTP(const std::string& addr,
                                                               const std::string& socks5addr,
                                                               int timeout, int deadline) {
  auto s = std::make_shared<Socks5ToHTTP>();
  // The dialer's connect limit and keep-alive are fixed at 30 seconds each and do not follow
  // timeout or deadline.
  s->Dial = std::make_shared<Socks5Dialer>(socks5addr, std::chrono::seconds(30), 30);
  // When the listen address does not resolve, the new object is dropped and only the error is
  // returned.
  auto [ep, err] = toolbox::ResolveTCPAddr(addr);
  if (err) return {nullptr, err};
  s->Addr = ep;
  s->Socks5Address = socks5addr;
  s->Timeout = timeout;
  s->Deadline = deadline;
  return {s, {}};
}

// self is captured by both callbacks, which keeps the object alive while serving. The listener is
// stored under mu_ so that Shutdown and ListenAddr can read it.
asio::awaitable<Error> Socks5ToHTTP::ListenAndServe() {
  auto self = shared_from_this();
  co_return co_await ListenAndServeHTTPFront(
      Addr, Timeout, Deadline,
      [self](toolbox::TcpListener l) {
        std::lock_guard lock(self->mu_);
        self->listen_ = std::make_shared<toolbox::TcpListener>(std::move(l));
      },
      [self](TcpConn& c) { return self->Handle(c); });
}

asio::awaitable<Error> Socks5ToHTTP::Handle(TcpConn& c) {
  auto self = shared_from_this();
  toolbox::GaugeHold live(toolbox::GetGauge("socks5tohttp.tcp"));
  // The client is answered only after the proxy dial and ApplyTimeouts succeed, so a failed dial
  // returns its error before any answer. Bytes in r.Upstream() are written before splicing so they
  // reach the target ahead of relayed data.
  HTTPUpstream upstream = [self](TcpConn& c, const HTTPRequest& r) -> asio::awaitable<Error> {
    auto [out, err] = co_await self->Dial->DialTCP(r.Address);
    if (err) co_return err;
    if (auto terr = ApplyTimeouts(out, self->Timeout, self->Deadline)) co_return terr;
    if (auto werr = co_await AnswerConnect(c, r)) co_return werr;
    if (!r.Upstream().empty()) {
      if (auto werr = co_await out.Write(r.Upstream())) co_return werr;
    }
    co_await Splice(c, out);
    co_return Error{};
  };
  co_return co_await ServeHTTPRequest(c, HTTPMiddleman.get(), upstream);
}

// Returns no error when the listener has not been stored yet.
Error Socks5ToHTTP::Shutdown() {
  std::lock_guard lock(mu_);
  return listen_ ? listen_->Close() : Error{};
}

// Gives a default endpoint until the listener callback has run.
asio::ip::tcp::endpoint Socks5ToHTTP::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listen_ ? listen_->LocalEndpoint() : asio::ip::tcp::endpoint{};
}

}  // namespace fenro
