// The raw SOCKS5 server mode: the SOCKS5 engine served directly, or forwarding every request to
// an upstream SOCKS5 server.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "plugin/plugin.h"
#include "socks5/server.h"
#include "toolbox/cache.h"

namespace fenro {

using toolbox::Error;

class Socks5Server : public socks5::Handler, public std::enable_shared_from_this<Socks5Server> {
 public:
  std::shared_ptr<socks5::Server> Server;
  std::shared_ptr<plugin::Socks5Middleman> Socks5Middleman;
  int TCPTimeout = 0;
  int TCPDeadline = 0;
  int UDPDeadline = 0;
  int UDPSessionTime = 0;
  std::string ForwardAddress;
  std::string ForwardUserName;
  std::string ForwardPassword;
  // One entry, "RUA": the upstream's UDP relay address as host:port text.
  toolbox::ExpiringCache<std::string> Cache;

  // Must be called before serving.
  void SetSocks5Middleman(std::shared_ptr<plugin::Socks5Middleman> m);

  // The engine with its DefaultHandle; the middleman is not consulted.
  asio::awaitable<Error> ListenAndServe();
  // Every request goes on to the SOCKS5 server at addr, for TCP and UDP.
  asio::awaitable<Error> ListenAndForward(std::string addr, std::string username,
                                          std::string password);
  Error Shutdown();

  // The forwarding handler.
  asio::awaitable<Error> TCPHandle(socks5::Server& s, toolbox::TcpConn& c,
                                   socks5::Request& r) override;
  asio::awaitable<Error> UDPHandle(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                                   socks5::Datagram& d) override;
};

toolbox::Result<std::shared_ptr<Socks5Server>> NewSocks5Server(
    const std::string& addr, const std::string& ip, const std::string& userName,
    const std::string& password, int tcpTimeout, int tcpDeadline, int udpDeadline,
    int udpSessionTime);

}  // namespace fenro
