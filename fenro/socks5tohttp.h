// SOCKS5-to-HTTP converter: an HTTP/HTTPS proxy whose every way out is an upstream SOCKS5 proxy.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/plugin.h"
#include "toolbox/conn.h"
#include "toolbox/dial.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

using toolbox::Error;

// Opens TCP connections through a SOCKS5 proxy with CONNECT, offering no authentication. Host
// names go to the proxy unresolved; IP literals as addresses. Connecting to the proxy and the
// whole handshake share one time limit.
class Socks5Dialer : public toolbox::Dialer {
 public:
  Socks5Dialer(std::string proxy, std::chrono::seconds timeout, int keepAlive)
      : Proxy(std::move(proxy)), Timeout(timeout), KeepAlive(keepAlive) {}

  std::string Proxy;  // host:port of the SOCKS5 proxy
  std::chrono::seconds Timeout;
  int KeepAlive;  // seconds; 0 leaves it unset

  asio::awaitable<toolbox::Result<toolbox::TcpConn>> DialTCP(std::string address) override;
  // SOCKS5 UDP is not offered by this dialer.
  asio::awaitable<toolbox::Result<toolbox::UdpConn>> DialUDP(std::string address) override;
};

class Socks5ToHTTP : public std::enable_shared_from_this<Socks5ToHTTP> {
 public:
  asio::ip::tcp::endpoint Addr;
  std::string Socks5Address;
  std::shared_ptr<toolbox::Dialer> Dial;
  int Timeout = 0;   // keep-alive period of both connections
  int Deadline = 0;  // absolute I/O deadline of both connections, from their opening
  std::shared_ptr<plugin::HTTPMiddleman> HTTPMiddleman;

  // Must be called before serving.
  void SetHTTPMiddleman(std::shared_ptr<plugin::HTTPMiddleman> m) { HTTPMiddleman = std::move(m); }

  // Serves until accepting fails and returns that failure.
  asio::awaitable<Error> ListenAndServe();
  // Serves one client connection: request head, middleman, the way out, then relaying.
  asio::awaitable<Error> Handle(toolbox::TcpConn& c);
  // Closes the listener if it is open.
  Error Shutdown();

  // Where the listener ended up (useful with port 0); unset before it is open.
  asio::ip::tcp::endpoint ListenAddr() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<toolbox::TcpListener> listen_;
};

// The proxy address is neither resolved nor contacted here.
toolbox::Result<std::shared_ptr<Socks5ToHTTP>> NewSocks5ToHTTP(const std::string& addr,
                                                               const std::string& socks5addr,
                                                               int timeout, int deadline);

}  // namespace fenro
