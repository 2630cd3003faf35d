// The stream-protocol client: a local SOCKS5 server or HTTP proxy whose requests travel to a
// stream server through AES-CFB connections and datagrams.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenro/cipher.h"
#include "fenro/http_front.h"
#include "plugin/plugin.h"
#include "socks5/server.h"
#include "toolbox/conn.h"
#include "toolbox/listen.h"

namespace fenro {

class StreamClient : public socks5::Handler, public std::enable_shared_from_this<StreamClient> {
 public:
  std::shared_ptr<socks5::Server> Server;  // the local SOCKS5 engine, without authentication
  std::string RemoteAddr;                  // the stream server, dialled as given
  Bytes Password;                          // the 32-byte key
  int TCPTimeout = 0;
  int TCPDeadline = 0;
  int UDPDeadline = 0;  // kept for the record; reply tasks use the engine's equal value
  std::shared_ptr<plugin::Socks5Middleman> Socks5Middleman;
  std::shared_ptr<plugin::HTTPMiddleman> HTTPMiddleman;
  std::optional<toolbox::TcpListener> TCPListen;  // the HTTP front's listener

  // Builds the engine on addr (announcing ip for UDP) and fills the fields; key is the ready
  // 32-byte key.
  Error Init(const std::string& addr, const std::string& ip, const std::string& server,
             Bytes key, int tcpTimeout, int tcpDeadline, int udpDeadline, int udpSessionTime);

  void SetSocks5Middleman(std::shared_ptr<plugin::Socks5Middleman> m) {
    Socks5Middleman = std::move(m);
  }
  void SetHTTPMiddleman(std::shared_ptr<plugin::HTTPMiddleman> m) { HTTPMiddleman = std::move(m); }

  // Serves SOCKS5 on the engine's address (TCP and UDP) until a listener fails.
  asio::awaitable<Error> ListenAndServe();
  asio::awaitable<Error> TCPHandle(socks5::Server& s, toolbox::TcpConn& c,
                                   socks5::Request& r) override;
  asio::awaitable<Error> UDPHandle(socks5::Server& s, const asio::ip::udp::endpoint& addr,
                                   socks5::Datagram& d) override;
  bool UDPHandleNow(socks5::Server& s, const asio::ip::udp::endpoint& addr, socks5::Datagram& d,
                    Error& err) override;

  // Serves the HTTP/HTTPS proxy front on the engine's TCP address instead.
  asio::awaitable<Error> ListenAndServeHTTP();
  asio::awaitable<Error> HTTPHandle(toolbox::TcpConn& c);

  asio::awaitable<Result<CipherConn>> WrapCipherConn(toolbox::TcpConn c);
  Result<Bytes> Encrypt(ByteView body) const;
  Result<StreamDatagram> Decrypt(std::span<uint8_t> cd) const;

  // Stops the engine and the HTTP front's listener.
  Error Shutdown();

 protected:
  // Shadowsocks servers send an IV of their own first on the way back.
  bool discard_iv_ = false;
  std::string mode_ = "streamclient";  // names the gauges

 private:
  // The datagram without RSV and FRAG, encrypted for the server.
  Result<Bytes> Seal(const socks5::Datagram& d) const;
  // Opens the tunnel to the server for dest: dial, timeouts, then the IV and request, held for
  // the first write (CipherConn::HoldOpening).
  asio::awaitable<Result<CipherConn>> Open(const socks5::AddressBlock& dest);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<StreamClient> self,
                                         std::shared_ptr<socks5::Server> server,
                                         std::shared_ptr<socks5::UDPExchange> exchange);

  std::mutex mu_;  // guards TCPListen
};

// Builds the SOCKS5 engine on addr (announcing ip for UDP) and the client of the stream server
// at server.
Result<std::shared_ptr<StreamClient>> NewStreamClient(const std::string& addr,
                                                      const std::string& ip,
                                                      const std::string& server,
                                                      const std::string& password,
                                                      int tcpTimeout, int tcpDeadline,
                                                      int udpDeadline, int udpSessionTime);

}  // namespace fenro
