// Extension hooks that a program embedding the modes may install before serving; the command
// line never installs any. Every hook is called from many tasks at once and must be safe for
// concurrent use.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"

namespace socks5 {
class Server;
struct Request;
struct Datagram;
}  // namespace socks5

namespace plugin {

using toolbox::Bytes;
using toolbox::Error;

// Supplies the token a client-side mode puts into each request and sealed datagram.
class TokenGetter {
 public:
  virtual ~TokenGetter() = default;
  virtual toolbox::Result<Bytes> Get() = 0;
};

// Accepts (no error) or refuses the token of each request and sealed datagram on the server.
class TokenChecker {
 public:
  virtual ~TokenChecker() = default;
  virtual Error Check(toolbox::ByteView token) = 0;
};

// What a middleman reports: whether it took the request over, and its error.
struct Handled {
  bool handled = false;
  Error err;
};

// Sees every SOCKS5 request and datagram before the mode serves it.
class Socks5Middleman {
 public:
  virtual ~Socks5Middleman() = default;
  virtual asio::awaitable<Handled> TCPHandle(socks5::Server& server, toolbox::TcpConn& conn,
                                             const socks5::Request& request) = 0;
  virtual asio::awaitable<Handled> UDPHandle(socks5::Server& server,
                                             const asio::ip::udp::endpoint& from,
                                             const socks5::Datagram& datagram) = 0;
};

// Sees every HTTP proxy request once its method and target are known. data holds every byte
// read from the connection so far.
class HTTPMiddleman {
 public:
  virtual ~HTTPMiddleman() = default;
  virtual asio::awaitable<Handled> Handle(const std::string& method, const std::string& address,
                                          toolbox::ByteView data, toolbox::TcpConn& conn) = 0;
};

}  // namespace plugin
