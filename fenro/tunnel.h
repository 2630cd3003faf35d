// Tunnel: carries one local port, TCP and UDP, to one fixed destination through an
// encrypted-protocol server.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenro/relay.h"
#include "plugin/plugin.h"
#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  asio::ip::tcp::endpoint TCPAddr;
  asio::ip::udp::endpoint UDPAddr;
  std::string ToAddr;  // host:port, sent to the server unresolved
  asio::ip::tcp::endpoint RemoteTCPAddr;
  asio::ip::udp::endpoint RemoteUDPAddr;
  toolbox::Bytes Password;
  UDPExchangeCache UDPExchanges;
  int TCPDeadline = 0;  // idle limit of a read on either side
  int TCPTimeout = 0;
  int UDPDeadline = 0;
  std::shared_ptr<plugin::TokenGetter> TokenGetter;

  // Must be called before serving.
  void SetTokenGetter(std::shared_ptr<plugin::TokenGetter> g) { TokenGetter = std::move(g); }

  // Serves TCP and UDP until either listener fails and returns that failure.
  asio::awaitable<Error> ListenAndServe();
  asio::awaitable<Error> RunTCPServer();
  asio::awaitable<Error> RunUDPServer();
  // Closes the listeners; running connections and exchanges end by themselves.
  Error Shutdown();

  // Carries one accepted connection to ToAddr through the server.
  asio::awaitable<Error> TCPHandle(toolbox::TcpConn& c);
  // Seals one datagram of the client at from for ToAddr and sends it through its exchange.
  asio::awaitable<Error> UDPHandle(asio::ip::udp::endpoint from, toolbox::Bytes data);

  // Where the listeners ended up (useful with port 0); unset before they are open.
  asio::ip::tcp::endpoint TCPListenAddr() const;
  asio::ip::udp::endpoint UDPListenAddr() const;

 private:
  asio::awaitable<void> ServeConn(toolbox::TcpConn c);
  asio::awaitable<void> ReplyTask(std::shared_ptr<socks5::UDPExchange> exchange);
  // The sealed datagram for data: token block when a getter is set, address block, data.
  toolbox::Result<toolbox::Bytes> Seal(toolbox::ByteView data);

  // ToAddr's address block, or why it has none: parsed once when the UDP server starts instead
  // of for every datagram. Unset before that.
  std::optional<toolbox::Result<toolbox::Bytes>> udp_block_;

  mutable std::mutex mu_;  // guards the two listeners below
  std::shared_ptr<toolbox::TcpListener> tcp_listen_;
  std::shared_ptr<toolbox::UdpConn> udp_conn_;
};

// Resolves the local address and the server (once) as TCP and UDP; to is kept as text and
// parsed when a connection uses it, and for datagrams once when the UDP server starts.
toolbox::Result<std::shared_ptr<Tunnel>> NewTunnel(const std::string& addr, const std::string& to,
                                                   const std::string& remote,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline);

}  // namespace fenro
