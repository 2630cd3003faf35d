// Plain byte relaying between two TCP connections.
#pragma once

#include <asio.hpp>

#include "toolbox/conn.h"
#include "toolbox/error.h"

namespace toolbox {

// Copies from one connection to the other until a read or write fails; returns that error
// (ErrEOF when from ends cleanly). With idle_seconds > 0 the read deadline of from is renewed
// to now + idle_seconds before every read.
asio::awaitable<Error> Copy(TcpConn& from, TcpConn& to, int idle_seconds = 0);

// Copies both ways until either direction ends, then stops the other; the caller closes both.
// Both connections must share the calling task's strand.
asio::awaitable<void> Relay(TcpConn& a, TcpConn& b, int idle_seconds = 0);

}  // namespace toolbox
