// An HTTP/HTTPS proxy front for any client-side mode: reads one request head per accepted
// connection, works out the target, consults the middleman, then hands the request to the mode's
// upstream, which opens the way to the target and relays.
#pragma once

#include <asio.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "plugin/plugin.h"
#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

using toolbox::Bytes;
using toolbox::ByteView;
using toolbox::Error;
using toolbox::Result;
using toolbox::TcpConn;

const Error& ErrHeaderTooLong();   // "HTTP header too long"
const Error& ErrInvalidRequest();  // "Invalid Request"

// The head is read in steps of this size, and given up on once more than kMaxHTTPHead bytes
// have arrived without a blank line.
inline constexpr size_t kHTTPReadStep = 1024;
inline constexpr size_t kMaxHTTPHead = 2100;

// The answer to a CONNECT once the way to the target is open.
inline constexpr std::string_view kConnectEstablished =
    "HTTP/1.1 200 Connection established\r\n\r\n";

struct HTTPRequest {
  std::string Method;
  std::string Address;  // host:port; for CONNECT the target as written, else from the URL
  Bytes Data;           // every byte read so far: the head and whatever followed it

  bool IsConnect() const { return Method == "CONNECT"; }
  // What must go upstream before relaying: the whole buffer, unchanged, for a plain request;
  // nothing for CONNECT (bytes after its blank line are dropped).
  ByteView Upstream() const { return IsConnect() ? ByteView() : ByteView(Data); }
};

// Reads the request head from c and determines method and target.
asio::awaitable<Result<HTTPRequest>> ReadHTTPRequest(TcpConn& c);

// Writes kConnectEstablished for a CONNECT request; does nothing for other methods.
asio::awaitable<Error> AnswerConnect(TcpConn& c, const HTTPRequest& r);

// A mode's way upstream for one request: connect to r.Address, then AnswerConnect, send
// r.Upstream() if it is not empty, and relay until done. Runs on c's strand.
using HTTPUpstream = std::function<asio::awaitable<Error>(TcpConn& c, const HTTPRequest& r)>;

// Serves one accepted connection (HTTPHandle of every front): head, middleman (null: skipped),
// upstream. Writes no HTTP error: failures are returned and the caller closes c.
asio::awaitable<Error> ServeHTTPRequest(TcpConn& c, plugin::HTTPMiddleman* middleman,
                                        const HTTPUpstream& upstream);

// ListenAndServeHTTP of every front: listens on ep, reports the listener to opened (so the mode
// can close it in Shutdown), and serves each accepted connection on a task of its own: keep-alive
// and deadline (failures logged), then handle, whose error is logged. Returns the listen or accept
// error.
asio::awaitable<Error> ListenAndServeHTTPFront(
    asio::ip::tcp::endpoint ep, int tcpTimeout, int tcpDeadline,
    std::function<void(toolbox::TcpListener)> opened,
    std::function<asio::awaitable<Error>(TcpConn&)> handle);

}  // namespace fenro
