// Outgoing connections with one time limit for resolving and connecting.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "toolbox/conn.h"
#include "toolbox/error.h"

namespace toolbox {

// Opens outgoing connections. The new socket uses the calling task's executor, so a connection
// dialled by a task shares that task's strand.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // address is host:port; a UDP connection is a connected datagram socket.
  virtual asio::awaitable<Result<TcpConn>> DialTCP(std::string address) = 0;
  virtual asio::awaitable<Result<UdpConn>> DialUDP(std::string address) = 0;
};

// The dialer with a limit for name resolution plus connecting.
struct Dial : Dialer {
  explicit Dial(std::chrono::seconds timeout) : Timeout(timeout) {}
  std::chrono::seconds Timeout;

  asio::awaitable<Result<TcpConn>> DialTCP(std::string address) override;
  asio::awaitable<Result<UdpConn>> DialUDP(std::string address) override;
};

// The shared dialer with a 10-second limit.
std::shared_ptr<Dialer> DefaultDial();

}  // namespace toolbox
