// The encrypted protocol's client: a local SOCKS5 server (or, with ListenAndServeHTTP, an HTTP
// proxy) whose requests travel to the server as frames and sealed datagrams.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenro/encrypt.h"
#include "fenro/http_front.h"
#include "plugin/plugin.h"
#include "socks5/server.h"
#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/listen.h"

namespace fenro {

// One TCP connection to the server whose first frame has been sent; relay on it with
// RelayThroughServer.
struct ServerStream {
  TcpConn Conn;
  FrameSealer Sealer;
};

// Dials the server through Dial, applies the timeouts, and seals the salt and the first frame
// (timestamp, token block from getter if given, then the address block). They leave in one
// write in front of the first application bytes that the sealer sends (SealCopy waits
// kOpeningWait for them), or alone.
asio::awaitable<Result<ServerStream>> OpenServerStream(const std::string& server,
                                                       ByteView password, ByteView addressBlock,
                                                       plugin::TokenGetter* getter,
                                                       int tcpTimeout, int tcpDeadline);

// Relays plain <-> the server until plain's side ends (or fails): plain's bytes go out as frames
// on this task; the server's salt and frames are opened onto plain on a second one. When the
// server's side ends first, plain is half-closed so its reader sees the end. Closes the server
// connection before returning; plain is left to the caller. Both must share the caller's strand.
asio::awaitable<void> RelayThroughServer(TcpConn& plain, ServerStream& stream, ByteView password,
                                         int tcpDeadline);

class Client : public socks5::Handler, public std::enable_shared_from_this<Client> {
 public:
  std::shared_ptr<socks5::Server> Server;
  std::string RemoteAddr;
  Bytes Password;
  int TCPTimeout = 0;
  int TCPDeadline = 0;
  int UDPDeadline = 0;  // kept for callers; exchanges use the engine's UDPDeadline
  std::optional<toolbox::TcpListener> TCPListen;  // the HTTP front's listener
  std::shared_ptr<plugin::Socks5Middleman> Socks5Middleman;
  std::shared_ptr<plugin::HTTPMiddleman> HTTPMiddleman;
  std::shared_ptr<plugin::TokenGetter> TokenGetter;

  // Must be called before serving.
  void SetTokenGetter(std::shared_ptr<plugin::TokenGetter> getter);
  void SetSocks5Middleman(std::shared_ptr<plugin::Socks5Middleman> m);
  void SetHTTPMiddleman(std::shared_ptr<plugin::HTTPMiddleman> m);

  // Serves SOCKS5 (TCP and UDP) until a listener fails.
  asio::awaitable<Error> ListenAndServe();
  // Serves as an HTTP/HTTPS proxy on the engine's TCP address instead; no UDP.
  asio::awaitable<Error> ListenAndServeHTTP();
  // Stops the engine and the HTTP front's listener.
  Error Shutdown();

  asio::awaitable<Error> TCPHandle(socks5::Server& s, TcpConn& c, socks5::Request& r) override;
  asio::awaitable<Error> UDPHandle(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                                   socks5::Datagram& d) override;
  bool UDPHandleNow(socks5::Server& s, const asio::ip::udp::endpoint& addr, socks5::Datagram& d,
                    Error& err) override;
  // Serves one accepted HTTP proxy connection.
  asio::awaitable<Error> HTTPHandle(TcpConn& c);

  // Where the HTTP front listens, once open.
  asio::ip::tcp::endpoint HTTPListenAddr();

 private:
  // Seals d (with a token, if a source is set) and sends it on the exchange.
  Error SendDatagram(const socks5::UDPExchange& exchange, const socks5::Datagram& d);
  asio::awaitable<Error> HTTPUpstreamFor(TcpConn& c, const HTTPRequest& r);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<Client> self,
                                         std::shared_ptr<socks5::Server> engine,
                                         std::shared_ptr<socks5::UDPExchange> exchange);
  std::mutex mu_;  // guards TCPListen
};

// Builds the SOCKS5 engine on addr (no authentication; UDP ASSOCIATE replies announce ip with
// addr's port) and the client around it.
toolbox::Result<std::shared_ptr<Client>> NewClient(const std::string& addr, const std::string& ip,
                                                   const std::string& server,
                                                   const std::string& password, int tcpTimeout,
                                                   int tcpDeadline, int udpDeadline,
                                                   int udpSessionTime);

}  // namespace fenro
