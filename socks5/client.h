// A SOCKS5 client for one upstream connection: connect, negotiate, send one request.
// This is a stable API: other modes code against it, so change it only by adding.
#pragma once

#include <asio.hpp>
#include <string>

#include "socks5/socks5.h"
#include "toolbox/conn.h"

namespace socks5 {

// The client's own errors, shared values compared by identity.
const Error& ErrUnsupportMethod();   // "Unsupport method"
const Error& ErrHostUnreachable();   // "Host unreachable"

class Client {
 public:
  std::string UserName;
  std::string Password;
  asio::ip::tcp::endpoint TCPAddr;
  // Set by Negotiate. The client never closes it: the caller relays on it or keeps it as the
  // control connection of a UDP association, and closes it when done.
  TcpConn TCPConn;
  asio::ip::udp::endpoint UDPAddr;
  int TCPDeadline = 0;
  int TCPTimeout = 0;
  int UDPDeadline = 0;

  // Dials TCPAddr through Dial on the calling task's strand and negotiates: method 2 when both
  // UserName and Password are set, else 0. Fails with "Unsupport method" when the upstream
  // picks another, ErrUserPassAuth when it refuses the credentials.
  asio::awaitable<Error> Negotiate();
  // Sends r on TCPConn and reads the reply; any non-zero reply code is "Host unreachable".
  asio::awaitable<Result<Reply>> Request(const socks5::Request& r);
};

// Resolves addr (blocking) as TCP and UDP; opens no connection.
Result<Client> NewClient(const std::string& addr, const std::string& username,
                         const std::string& password, int tcpTimeout, int tcpDeadline,
                         int udpDeadline);

}  // namespace socks5
