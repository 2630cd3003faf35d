// Listening: address resolution once at start, dual-stack listeners for an empty host, and the
// accept loop that survives transient failures.
#pragma once

#include <asio.hpp>
#include <functional>
#include <string>

#include "toolbox/conn.h"
#include "toolbox/error.h"

namespace toolbox {

// Resolves "host:port" (blocking, for constructors). An empty host (":1080") gives the IPv6
// wildcard, which the listeners below open dual-stack.
Result<asio::ip::tcp::endpoint> ResolveTCPAddr(const std::string& address);
Result<asio::ip::udp::endpoint> ResolveUDPAddr(const std::string& address);

// Who sends the first bytes on an accepted connection.
enum class FirstWord {
  kEither,
  // Always the client (a request or a greeting). The kernel then holds each new connection
  // until its first bytes arrive, so accepting it and reading them take one wake-up, not two.
  // A client that stays silent is handed over about a second later.
  kClient,
};

// A TCP listener on the opening thread's context; Close may be called from any thread.
class TcpListener {
 public:
  TcpListener() = default;

  // Listens where the endpoint says; the IPv6 wildcard also takes IPv4. Accepted connections
  // inherit TCP_NODELAY and, with keepalive > 0, that keep-alive idle time and interval from the
  // listening socket, which saves setting them on every connection.
  static Result<TcpListener> Listen(const asio::ip::tcp::endpoint& ep, int keepalive = 0,
                                    FirstWord first = FirstWord::kEither);

  // Accepts until the listener fails for real (closed, or a non-transient error) and returns
  // that error. Each accepted connection is placed on one I/O thread (PlaceConnection) for its
  // whole life, with a task running serve.
  // Running out of descriptors or memory is logged and retried after a short pause; a
  // connection that failed before it was accepted is skipped.
  asio::awaitable<Error> Serve(std::function<asio::awaitable<void>(TcpConn)> serve);

  // Makes Serve return; connections already accepted are not touched.
  Error Close();

  asio::ip::tcp::endpoint LocalEndpoint() const;

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  int keepalive_ = 0;
};

// A bound UDP socket on the opening thread's context; the IPv6 wildcard also takes IPv4.
Result<UdpConn> ListenUDP(const asio::ip::udp::endpoint& ep);

}  // namespace toolbox
