// CONNECT on the server side: dialling the destination, the reply, and the default relay.
#include "socks5/server.h"
#include "socks5/util.h"
#include "toolbox/relay.h"

namespace socks5 {

asio::awaitable<Result<TcpConn>> Request::Connect(TcpConn& c) const {
  using R = Result<TcpConn>;
  std::string destination = Address();
  if (Debug) toolbox::Log("Call: " + destination);
  auto fail = [&](Error err) -> asio::awaitable<R> {
    if (auto werr = co_await NewFailureReply(*this, RepHostUnreachable).WriteTo(c)) {
      co_return R{{}, werr};
    }
    co_return R{{}, err};
  };
  auto [remote, err] = co_await Dial->DialTCP(destination);
  if (err) co_return co_await fail(err);
  auto [local, lerr] = remote.LocalEndpoint();
  if (lerr) co_return co_await fail(lerr);
  auto b = EndpointBlock(local.address(), local.port());
  if (auto werr = co_await NewReply(RepSuccess, b.Atyp, b.Addr, b.Port).WriteTo(c)) {
    co_return R{{}, werr};
  }
  co_return R{std::move(remote), {}};
}

asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, TcpConn& c, Request& r) {
  if (r.Cmd == CmdConnect) {
    auto [remote, err] = co_await r.Connect(c);
    if (err) co_return err;
    // Either side ending ends both: a client must see the destination's close at once.
    co_await toolbox::Relay(c, remote);
    co_return Error{};
  }
  if (r.Cmd == CmdUDP) co_return co_await s.AssociateUDP(c, r);
  co_return ErrUnsupportCmd();
}

}  // namespace socks5
