// The encrypted protocol's server: opens each client's first frame or sealed datagram, connects
// to the destination named inside and relays both ways.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenro/encrypt.h"
#include "plugin/plugin.h"
#include "socks5/server.h"
#include "toolbox/bytes.h"
#include "toolbox/cache.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

using toolbox::Bytes;
using toolbox::Error;
using toolbox::TcpConn;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Bytes Password;
  asio::ip::tcp::endpoint TCPAddr;
  asio::ip::udp::endpoint UDPAddr;
  std::optional<toolbox::TcpListener> TCPListen;  // set once the listener is open
  std::shared_ptr<toolbox::UdpConn> UDPConn;      // set once the socket is bound
  toolbox::ExpiringCache<std::shared_ptr<socks5::UDPExchange>> UDPExchanges;
  int TCPDeadline = 0;
  int TCPTimeout = 0;
  int UDPDeadline = 0;
  std::shared_ptr<plugin::TokenChecker> TokenChecker;

  // Must be called before serving.
  void SetTokenChecker(std::shared_ptr<plugin::TokenChecker> checker);

  // Runs both listener loops and returns the first one's error; the other keeps running.
  asio::awaitable<Error> ListenAndServe();
  asio::awaitable<Error> RunTCPServer();
  asio::awaitable<Error> RunUDPServer();
  // Serves one accepted connection to its end.
  asio::awaitable<Error> TCPHandle(TcpConn& c);
  // Serves one received datagram.
  asio::awaitable<Error> UDPHandle(asio::ip::udp::endpoint addr, Bytes datagram);
  // Sends an opened datagram through its client's exchange, opening one for a new client.
  asio::awaitable<Error> UDPForward(asio::ip::udp::endpoint addr, Opened o);
  // Closes the listeners (thread-safe); running connections and exchanges are not touched.
  Error Shutdown();

  // Where the listeners are, once open (useful with port 0).
  asio::ip::tcp::endpoint TCPListenAddr();
  asio::ip::udp::endpoint UDPListenAddr();

 private:
  static asio::awaitable<void> ServeConn(std::shared_ptr<Server> self, TcpConn c);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<Server> self,
                                         std::shared_ptr<socks5::UDPExchange> exchange);

  std::mutex mu_;  // guards TCPListen and UDPConn, which Shutdown reads from any thread
};

// Resolves addr once for TCP and once for UDP.
toolbox::Result<std::shared_ptr<Server>> NewServer(const std::string& addr,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline);

}  // namespace fenro
