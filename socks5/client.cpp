// The SOCKS5 client: connect to an upstream, negotiate, send one request.
#include "socks5/client.h"

#include "toolbox/listen.h"

namespace socks5 {

// Built once on first call and returned by reference, so callers and tests can compare the
// returned error by identity.
const Error& ErrUnsupportMethod() {
  static const Error e = Error::New("Unsupport method");
  return e;
}

// Same single shared value; Request returns it for any non-zero reply code.
const Error& ErrHostUnreachable() {
  static const Error e = Error::New("Host unreachable");
  return e;
}

// Both resolutions must succeed; on either failure the returned Client is default-built and
// carries no addresses.
Result<Client> NewClient(const std::string& addr, const std::string& username,
                         const std::string& password, int tcpTimeout, int tcpDeadline,
                         int udpDeadline) {
  auto [taddr, terr] = toolbox::ResolveTCPAddr(addr);
  if (terr) return {{}, terr};
  auto [uaddr, uerr] = toolbox::ResolveUDPAddr(addr);
  if (uerr) return {{}, uerr};
  Client c;
  c.UserName = username;
  c.Password = password;
  c.TCPAddr = taddr;
  c.UDPAddr = uaddr;
  c.TCPTimeout = tcpTimeout;
  c.TCPDeadline = tcpDeadline;
  c.UDPDeadline = udpDeadline;
  return {std::move(c), {}};
}

asio::awaitable<Error> Client::Negotiate() {
  auto [conn, err] = co_await Dial->DialTCP(toolbox::EndpointText(TCPAddr));
  if (err) co_return err;
  TCPConn = std::move(conn);
  // Zero leaves keep-alive untouched; a failure to set it ends negotiation before any byte is
  // sent.
  if (TCPTimeout != 0) {
    if (auto kerr = TCPConn.SetKeepAlive(TCPTimeout)) co_return kerr;
  }
  if (TCPDeadline != 0) TCPConn.SetDeadline(toolbox::DeadlineIn(TCPDeadline));
  // Only one method is offered, so the negotiation request is three bytes: version, count 1,
  // method, e.g. 5 1 2 with credentials.
  uint8_t method =
      (!UserName.empty() && !Password.empty()) ? MethodUsernamePassword : MethodNone;
  if (auto werr = co_await NewNegotiationRequest(ByteView(&method, 1)).WriteTo(TCPConn)) {
    co_return werr;
  }
  auto [reply, rerr] = co_await NewNegotiationReplyFrom(TCPConn);
  if (rerr) co_return rerr;
  // An upstream that refuses every method answers with a byte that differs from the offer, so that
  // case lands here too.
  if (reply.Method != method) co_return ErrUnsupportMethod();
  // Without credentials the connection is ready for Request right after the method reply.
  if (method != MethodUsernamePassword) co_return Error{};
  // The wire carries at most 255 bytes of each; cutting them would send other credentials.
  if (UserName.size() > 255 || Password.size() > 255) co_return ErrBadRequest();
  auto up = NewUserPassNegotiationRequest(toolbox::View(UserName), toolbox::View(Password));
  if (auto werr = co_await up.WriteTo(TCPConn)) co_return werr;
  auto [status, serr] = co_await NewUserPassNegotiationReplyFrom(TCPConn);
  if (serr) co_return serr;
  if (status.Status != UserPassStatusSuccess) co_return ErrUserPassAuth();
  co_return Error{};
}

asio::awaitable<Result<Reply>> Client::Request(const socks5::Request& r) {
  if (auto err = co_await r.WriteTo(TCPConn)) co_return Result<Reply>{{}, err};
  auto [reply, err] = co_await NewReplyFrom(TCPConn);
  if (err) co_return Result<Reply>{{}, err};
  // The reply has been read in full, but on a failure code its bound address is dropped and only
  // the error is returned.
  if (reply.Rep != RepSuccess) co_return Result<Reply>{{}, ErrHostUnreachable()};
  co_return Result<Reply>{std::move(reply), {}};
}

}  // namespace socks5
