// Plain TCP relaying that moves bytes through kernel pipes (splice) and passes half-closes on.
#pragma once

#include <asio.hpp>

#include "toolbox/conn.h"

namespace fenro {

// Relays a <-> b until both directions have ended. The end of one direction's stream is passed on
// as a half-close of the other connection, so a peer that shuts its sending side still gets the
// rest of the answer; a read or write failure (a passed deadline included) closes both at once.
// Bytes move through a pipe pair per direction with splice(2) when the kernel allows it, through
// a user-space buffer otherwise. Both connections must share the calling task's strand; the
// caller closes them afterwards.
asio::awaitable<void> Splice(toolbox::TcpConn& a, toolbox::TcpConn& b);

// One direction only, always through a user-space buffer: the fallback, kept callable so tests
// can compare both paths.
asio::awaitable<void> CopyHalf(toolbox::TcpConn& from, toolbox::TcpConn& to);

}  // namespace fenro
