// The SOCKS5 server engine: listeners, negotiation, request checks, the pluggable handler, the
// UDP relay and the UDP association rule. This is a stable API: other modes code against it,
// so change it only by adding.
#pragma once

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "socks5/socks5.h"
#include "toolbox/cache.h"
#include "toolbox/conn.h"
#include "toolbox/listen.h"

namespace socks5 {

class Server;

// One UDP flow of one client: replies go back to ClientAddr; RemoteConn is connected to the far
// side (the destination, or an upstream server).
struct UDPExchange {
  asio::ip::udp::endpoint ClientAddr;
  std::shared_ptr<toolbox::UdpConn> RemoteConn;

  // Sends one datagram on RemoteConn without waiting; safe from any task, unlike
  // RemoteConn->Write, which must run on RemoteConn's strand.
  Error Send(ByteView data) const;
};
// Builds an exchange around a connected UDP socket.
std::shared_ptr<UDPExchange> NewUDPExchange(const asio::ip::udp::endpoint& client,
                                            toolbox::UdpConn remote);

// Text key of a UDP address in the exchange and association caches: "1.2.3.4:5" (an
// IPv4-mapped IPv6 address is written as IPv4), "[::1]:5".
std::string AddrKey(const asio::ip::udp::endpoint& ep);

// What the engine hands requests and datagrams to. Called from many tasks at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Once per TCP connection after negotiation and a supported request; the engine closes c when
  // this returns. Runs on c's strand.
  virtual asio::awaitable<Error> TCPHandle(Server& s, TcpConn& c, Request& r) = 0;
  // Once per well-formed, unfragmented datagram received on UDPConn.
  virtual asio::awaitable<Error> UDPHandle(Server& s, const asio::ip::udp::endpoint& addr,
                                           Datagram& d) = 0;
  // Serves a datagram at once on the receiving task when that needs no waiting (a client whose
  // exchange is open), setting err; false leaves it to UDPHandle on a task of its own.
  virtual bool UDPHandleNow(Server& s, const asio::ip::udp::endpoint& addr, Datagram& d,
                            Error& err);
};

// CONNECT dials the destination directly; UDP ASSOCIATE relays datagrams directly.
class DefaultHandle : public Handler {
 public:
  asio::awaitable<Error> TCPHandle(Server& s, TcpConn& c, Request& r) override;
  asio::awaitable<Error> UDPHandle(Server& s, const asio::ip::udp::endpoint& addr,
                                   Datagram& d) override;
  bool UDPHandleNow(Server& s, const asio::ip::udp::endpoint& addr, Datagram& d,
                    Error& err) override;
};

// Wakes one control connection waiting under a client's UDP address.
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  std::string UserName;
  std::string Password;
  uint8_t Method = MethodNone;
  toolbox::Bytes SupportedCommands;
  asio::ip::tcp::endpoint TCPAddr;
  asio::ip::udp::endpoint UDPAddr;
  asio::ip::udp::endpoint ServerAddr;  // announced in UDP ASSOCIATE replies
  std::optional<toolbox::TcpListener> TCPListen;   // set by RunTCPServer
  std::shared_ptr<toolbox::UdpConn> UDPConn;       // set by RunUDPServer
  toolbox::ExpiringCache<std::shared_ptr<UDPExchange>> UDPExchanges;
  int TCPDeadline = 0;
  int TCPTimeout = 0;
  int UDPDeadline = 0;
  int UDPSessionTime = 0;
  std::shared_ptr<Handler> Handle;  // set by Run, cleared by Stop
  toolbox::ExpiringCache<std::shared_ptr<Wakeup>> TCPUDPAssociate;

  // Serves until a listener fails and returns that failure; a null handler means DefaultHandle.
  asio::awaitable<Error> Run(std::shared_ptr<Handler> handler);
  asio::awaitable<Error> RunTCPServer();
  asio::awaitable<Error> RunUDPServer();
  // Closes both listeners (thread-safe); running connections and exchanges are not touched.
  Error Stop();

  asio::awaitable<Error> Negotiate(TcpConn& c);
  asio::awaitable<Result<Request>> GetRequest(TcpConn& c);

  // The UDP association rule, shared by every handler that serves UDP ASSOCIATE: answers r with
  // Request::UDP and ServerAddr, then holds c: for UDPSessionTime seconds when the client
  // announced port 0, otherwise until the exchange of the announced address is cleaned up. Either
  // way it also returns as soon as the client closes c. The caller closes c afterwards.
  asio::awaitable<Error> AssociateUDP(TcpConn& c, const Request& r);

  // Posts the wake-up for the control connection waiting under client's address, if any; never
  // blocks.
  void WakeUDPAssociation(const asio::ip::udp::endpoint& client);
  // An exchange's clean-up: wake its control connection, drop its own cache entry (a newer
  // exchange under the same address stays), close RemoteConn. Safe to call twice.
  void CleanUpExchange(const std::shared_ptr<UDPExchange>& exchange);
  // Sends one datagram from UDPConn to a client; safe from any task.
  Error SendToClient(const asio::ip::udp::endpoint& client, ByteView data);
  // Sends data to the client wrapped in a datagram that carries the client's own address.
  Error SendDatagramToClient(const asio::ip::udp::endpoint& client, ByteView data);

  // Starts the default reply task of an exchange on RemoteConn's strand: every datagram from
  // RemoteConn goes back to the client inside a header with the client's own address, until
  // RemoteConn fails or stays silent for UDPDeadline seconds; then CleanUpExchange.
  void StartReplyLoop(std::shared_ptr<UDPExchange> exchange);

  // With credentials configured: whether ip currently holds an authenticated UDP ASSOCIATE
  // control connection. Without credentials every address is allowed.
  bool UDPAllowed(const asio::ip::address& ip);

  // The handler in use (DefaultHandle when none was given); thread-safe.
  std::shared_ptr<Handler> CurrentHandler();

 private:

  std::mutex mu_;  // guards TCPListen, UDPConn, stopped_ and associated_
  bool stopped_ = false;
  std::map<asio::ip::address, int> associated_;  // authenticated UDP ASSOCIATE holders
  void AddAssociated(const asio::ip::address& ip);
  void RemoveAssociated(const asio::ip::address& ip);
};

// Builds a server listening for TCP and UDP on addr and announcing ip with addr's port in UDP
// ASSOCIATE replies. Method 2 when both username and password are non-empty, else 0. Resolves
// names once, here (blocking).
Result<std::shared_ptr<Server>> NewClassicServer(const std::string& addr, const std::string& ip,
                                                 const std::string& username,
                                                 const std::string& password, int tcpTimeout,
                                                 int tcpDeadline, int udpDeadline,
                                                 int udpSessionTime);

}  // namespace socks5
