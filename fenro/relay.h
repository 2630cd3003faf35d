// Relay: forwards one local port to one remote address in the clear, for TCP and UDP.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "socks5/server.h"
#include "toolbox/bytes.h"
#include "toolbox/cache.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

using toolbox::Error;

using UDPExchangeCache = toolbox::ExpiringCache<std::shared_ptr<socks5::UDPExchange>>;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  asio::ip::tcp::endpoint TCPAddr;
  asio::ip::udp::endpoint UDPAddr;
  asio::ip::tcp::endpoint RemoteTCPAddr;
  asio::ip::udp::endpoint RemoteUDPAddr;
  UDPExchangeCache UDPExchanges;
  int TCPDeadline = 0;
  int TCPTimeout = 0;
  int UDPDeadline = 0;

  // Serves TCP and UDP until either listener fails and returns that failure.
  asio::awaitable<Error> ListenAndServe();
  asio::awaitable<Error> RunTCPServer();
  asio::awaitable<Error> RunUDPServer();
  // Closes the listeners; relayed connections and exchanges end by themselves.
  Error Shutdown();

  // Joins one accepted connection to a new connection to the remote.
  asio::awaitable<Error> TCPHandle(toolbox::TcpConn& c);
  // Sends one datagram of the client at from to the remote through the client's exchange.
  asio::awaitable<Error> UDPHandle(asio::ip::udp::endpoint from, toolbox::Bytes data);

  // Where the listeners ended up (useful with port 0); unset before they are open.
  asio::ip::tcp::endpoint TCPListenAddr() const;
  asio::ip::udp::endpoint UDPListenAddr() const;

 private:
  asio::awaitable<void> ServeConn(toolbox::TcpConn c);
  asio::awaitable<void> ReplyTask(std::shared_ptr<socks5::UDPExchange> exchange);

  mutable std::mutex mu_;  // guards the two listeners below
  std::shared_ptr<toolbox::TcpListener> tcp_listen_;
  std::shared_ptr<toolbox::UdpConn> udp_conn_;
};

// Resolves the local address and the remote (once, for the relay's life) as TCP and UDP.
toolbox::Result<std::shared_ptr<Relay>> NewRelay(const std::string& addr, const std::string& remote,
                                                 int tcpTimeout, int tcpDeadline, int udpDeadline);

// Serves a datagram at once on the receiving task when that needs no waiting (a client whose
// exchange is open), setting err; false leaves the datagram to a task of its own.
using HandleNow =
    std::function<bool(const asio::ip::udp::endpoint&, toolbox::ByteView, Error&)>;

// Runs a UDP listener's receive loop for a mode that relays datagrams: each datagram is served
// by now if it takes it, else handled by handle on a task of its own, which owns a copy of the
// datagram's bytes. The first receive failure closes the socket and is returned.
asio::awaitable<Error> ServeDatagrams(
    std::shared_ptr<toolbox::UdpConn> conn,
    std::function<asio::awaitable<Error>(asio::ip::udp::endpoint, toolbox::Bytes)> handle,
    HandleNow now = {});

// A reply send that found the socket's buffer full: that one datagram is lost, as the network
// may lose it, and the exchange goes on.
bool DroppedSend(const Error& err);


}  // namespace fenro
