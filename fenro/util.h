// Shared pieces of the root library: its dialer, the SOCKS5 failure reply of the client-side
// handlers, and the keep-alive and deadline settings every mode applies to its connections.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>

#include "socks5/socks5.h"
#include "toolbox/conn.h"
#include "toolbox/dial.h"
#include "toolbox/error.h"

namespace fenro {

using toolbox::Error;
using toolbox::TcpConn;

// Every outgoing connection of the root library's modes goes through this dialer; a program may
// replace it before serving.
inline std::shared_ptr<toolbox::Dialer> Dial = toolbox::DefaultDial();

// Sends the SOCKS5 failure reply for r on c (REP 5; ATYP 1 and 0.0.0.0 for an IPv4 or host-name
// request, ATYP 4 and :: for IPv6; port 0) and returns e, or the write error if the reply could
// not be sent.
asio::awaitable<Error> ErrorReply(const socks5::Request& r, TcpConn& c, Error e);

// How long a client holds a new connection's opening (its request to the server) for the
// application's first bytes, so that both leave in one segment. Applications speak right after
// the SOCKS5 or CONNECT reply; where the destination speaks first, its first bytes come this
// much later.
inline constexpr std::chrono::milliseconds kOpeningWait{5};

// Keep-alive idle time and probe interval of tcpTimeout seconds (0 leaves it unset) and a
// read-and-write deadline tcpDeadline seconds from now (0 sets none).
Error ApplyTimeouts(TcpConn& c, int tcpTimeout, int tcpDeadline);

}  // namespace fenro
