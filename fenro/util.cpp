// The SOCKS5 failure reply and connection settings shared by the modes.
#include "fenro/util.h"

namespace fenro {

asio::awaitable<Error> ErrorReply(const socks5::Request& r, TcpConn& c, Error e) {
  auto reply = socks5::NewFailureReply(r, socks5::RepConnectionRefused);
  if (auto werr = co_await reply.WriteTo(c)) co_return werr;
  co_return e;
}

Error ApplyTimeouts(TcpConn& c, int tcpTimeout, int tcpDeadline) {
  if (tcpTimeout != 0) {
    if (auto err = c.SetKeepAlive(tcpTimeout)) return err;
  }
  if (tcpDeadline != 0) c.SetDeadline(toolbox::DeadlineIn(tcpDeadline));
  return {};
}

}  // namespace fenro
