// Entry points of the modes. Each mode that has not landed yet says so honestly.
#include "fenro/run.h"

#include "fenro/client.h"
#include "fenro/server.h"
#include "fenro/relay.h"
#include "fenro/socks5.h"
#include "fenro/socks5tohttp.h"
#include "fenro/tunnel.h"
#include "fenro/ssclient.h"
#include "fenro/ssserver.h"
#include "fenro/stream_client.h"
#include "fenro/stream_server.h"

namespace fenro {

namespace {

// Completes at once with an error naming the mode, so callers await an unbuilt mode the same way
// as any other.
asio::awaitable<Error> NotBuilt(const char* name) {
  co_return Error::New(std::string(name) + " mode is not built yet");
}

}  // namespace

// Like every built entry point below: a construction error, for example an address that fails to
// resolve, is returned before anything listens; otherwise the call lasts until ListenAndServe
// returns the mode's first listener failure.
asio::awaitable<Error> RunServer(std::string address, std::string password, int tcpTimeout,
                                 int tcpDeadline, int udpDeadline) {
  auto [server, err] = NewServer(address, password, tcpTimeout, tcpDeadline, udpDeadline);
  if (err) co_return err;
  co_return co_await server->ListenAndServe();
}
// ip and udpSessionTime pass unchanged to NewClient, which gives them their meaning.
asio::awaitable<Error> RunClient(std::string address, std::string ip, std::string server,
                                 std::string password, int tcpTimeout, int tcpDeadline,
                                 int udpDeadline, int udpSessionTime) {
  auto [client, err] = NewClient(address, ip, server, password, tcpTimeout, tcpDeadline,
                                 udpDeadline, udpSessionTime);
  if (err) co_return err;
  co_return co_await client->ListenAndServe();
}
// Builds the same client as RunClient and differs only in serving through ListenAndServeHTTP.
asio::awaitable<Error> RunClientAsHTTP(std::string address, std::string ip, std::string server,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime) {
  auto [client, err] = NewClient(address, ip, server, password, tcpTimeout, tcpDeadline,
                                 udpDeadline, udpSessionTime);
  if (err) co_return err;
  co_return co_await client->ListenAndServeHTTP();
}
// The to address passes unchanged to NewTunnel along with the server and password.
asio::awaitable<Error> RunTunnel(std::string address, std::string to, std::string server,
                                 std::string password, int tcpTimeout, int tcpDeadline,
                                 int udpDeadline) {
  auto [tunnel, err] =
      NewTunnel(address, to, server, password, tcpTimeout, tcpDeadline, udpDeadline);
  if (err) co_return err;
  co_return co_await tunnel->ListenAndServe();
}
// Same shape as RunServer, built by NewStreamServer.
asio::awaitable<Error> RunStreamServer(std::string address, std::string password, int tcpTimeout,
                                       int tcpDeadline, int udpDeadline) {
  auto [s, err] = NewStreamServer(address, password, tcpTimeout, tcpDeadline, udpDeadline);
  if (err) co_return err;
  co_return co_await s->ListenAndServe();
}
// Same shape as RunClient, built by NewStreamClient.
asio::awaitable<Error> RunStreamClient(std::string address, std::string ip, std::string server,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime) {
  auto [c, err] = NewStreamClient(address, ip, server, password, tcpTimeout, tcpDeadline,
                                  udpDeadline, udpSessionTime);
  if (err) co_return err;
  co_return co_await c->ListenAndServe();
}
// The HTTP-serving form of RunStreamClient, with the same construction.
asio::awaitable<Error> RunStreamClientAsHTTP(std::string address, std::string ip,
                                             std::string server, std::string password,
                                             int tcpTimeout, int tcpDeadline, int udpDeadline,
                                             int udpSessionTime) {
  auto [c, err] = NewStreamClient(address, ip, server, password, tcpTimeout, tcpDeadline,
                                  udpDeadline, udpSessionTime);
  if (err) co_return err;
  co_return co_await c->ListenAndServeHTTP();
}
// Same shape as RunServer, built by NewSSServer.
asio::awaitable<Error> RunSSServer(std::string address, std::string password, int tcpTimeout,
                                   int tcpDeadline, int udpDeadline) {
  auto [s, err] = NewSSServer(address, password, tcpTimeout, tcpDeadline, udpDeadline);
  if (err) co_return err;
  co_return co_await s->ListenAndServe();
}
// Same shape as RunClient, built by NewSSClient.
asio::awaitable<Error> RunSSClient(std::string address, std::string ip, std::string server,
                                   std::string password, int tcpTimeout, int tcpDeadline,
                                   int udpDeadline, int udpSessionTime) {
  auto [c, err] = NewSSClient(address, ip, server, password, tcpTimeout, tcpDeadline, udpDeadline,
                              udpSessionTime);
  if (err) co_return err;
  co_return co_await c->ListenAndServe();
}
// The HTTP-serving form of RunSSClient, with the same construction.
asio::awaitable<Error> RunSSClientAsHTTP(std::string address, std::string ip, std::string server,
                                         std::string password, int tcpTimeout, int tcpDeadline,
                                         int udpDeadline, int udpSessionTime) {
  auto [c, err] = NewSSClient(address, ip, server, password, tcpTimeout, tcpDeadline, udpDeadline,
                              udpSessionTime);
  if (err) co_return err;
  co_return co_await c->ListenAndServeHTTP();
}
// NewRelay resolves both the local address and the remote here, once; a name that fails to resolve
// ends the mode before any listener opens.
asio::awaitable<Error> RunRelay(std::string address, std::string remote, int tcpTimeout,
                                int tcpDeadline, int udpDeadline) {
  auto [relay, err] = NewRelay(address, remote, tcpTimeout, tcpDeadline, udpDeadline);
  if (err) co_return err;
  co_return co_await relay->ListenAndServe();
}
// username and password pass together to NewSocks5Server alongside the client-style timing values.
asio::awaitable<Error> RunSocks5Server(std::string address, std::string ip, std::string username,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime) {
  auto [s, err] = NewSocks5Server(address, ip, username, password, tcpTimeout, tcpDeadline,
                                  udpDeadline, udpSessionTime);
  if (err) co_return err;
  co_return co_await s->ListenAndServe();
}
// Takes a single timeout and deadline instead of separate TCP and UDP values.
asio::awaitable<Error> RunSocks5ToHTTP(std::string address, std::string socks5, int timeout,
                                       int deadline) {
  auto [converter, err] = NewSocks5ToHTTP(address, socks5, timeout, deadline);
  if (err) co_return err;
  co_return co_await converter->ListenAndServe();
}
// Not a coroutine: it hands back NotBuilt's awaitable, so awaiting it yields the "vpn mode is not
// built yet" error, and its unnamed parameters are never read.
asio::awaitable<Error> RunVPN(std::string, std::string, std::string, int, int, int, int,
                              std::string, std::string, std::string, std::string, std::string) {
  return NotBuilt("vpn");
}
// Hands back NotBuilt's awaitable in the same way, ignoring every argument.
asio::awaitable<Error> RunTproxy(std::string, std::string, std::string, int, int, int) {
  return NotBuilt("tproxy");
}

}  // namespace fenro
