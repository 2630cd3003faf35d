// The stream-protocol server: AES-CFB connections and datagrams keyed by the password's MD5 text.
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenro/cipher.h"
#include "socks5/server.h"
#include "toolbox/cache.h"
#include "toolbox/conn.h"
#include "toolbox/listen.h"

namespace fenro {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  Bytes Password;  // the 32-byte key
  asio::ip::tcp::endpoint TCPAddr;
  asio::ip::udp::endpoint UDPAddr;
  std::optional<toolbox::TcpListener> TCPListen;  // set by RunTCPServer
  std::shared_ptr<toolbox::UdpConn> UDPConn;      // set by RunUDPServer
  toolbox::ExpiringCache<std::shared_ptr<socks5::UDPExchange>> UDPExchanges;
  int TCPDeadline = 0;
  int TCPTimeout = 0;
  int UDPDeadline = 0;

  virtual ~StreamServer() = default;

  // Resolves addr for TCP and UDP and fills the fields; key is the ready 32-byte key.
  Error Init(const std::string& addr, Bytes key, int tcpTimeout, int tcpDeadline,
             int udpDeadline);

  // Serves TCP and UDP until either listener fails and returns that failure.
  asio::awaitable<Error> ListenAndServe();
  asio::awaitable<Error> RunTCPServer();
  asio::awaitable<Error> RunUDPServer();
  // Serves one accepted connection; it is closed when this returns.
  asio::awaitable<Error> TCPHandle(toolbox::TcpConn c);
  // Serves one datagram b from addr; b is decrypted in place.
  asio::awaitable<Error> UDPHandle(asio::ip::udp::endpoint addr, std::span<uint8_t> b);

  asio::awaitable<Result<CipherConn>> WrapCipherConn(toolbox::TcpConn c);
  Result<Bytes> Encrypt(uint8_t atyp, ByteView addr, ByteView port, ByteView data) const;
  Result<StreamDatagram> Decrypt(std::span<uint8_t> cd) const;

  // Closes the listeners that are open; running connections and exchanges go on.
  Error Shutdown();

 protected:
  // Shadowsocks peers expect the server's own IV first on the way back.
  bool send_iv_ = false;
  std::string mode_ = "streamserver";  // names the gauges

 private:
  static asio::awaitable<void> ServeConn(std::shared_ptr<StreamServer> self, toolbox::TcpConn c);
  static asio::awaitable<Error> ReceiveLoop(std::shared_ptr<StreamServer> self,
                                            std::shared_ptr<toolbox::UdpConn> conn);
  static asio::awaitable<void> ServeDatagram(std::shared_ptr<StreamServer> self,
                                             asio::ip::udp::endpoint from, Bytes b);
  static asio::awaitable<void> ReplyTask(std::shared_ptr<StreamServer> self,
                                         std::shared_ptr<socks5::UDPExchange> exchange);

  std::mutex mu_;  // guards TCPListen and UDPConn, set by the loops and read by Shutdown
};

// Resolves addr for TCP and UDP, derives the stream key from password.
Result<std::shared_ptr<StreamServer>> NewStreamServer(const std::string& addr,
                                                      const std::string& password,
                                                      int tcpTimeout, int tcpDeadline,
                                                      int udpDeadline);

}  // namespace fenro
