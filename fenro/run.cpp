// Entry points of the modes. Each mode that has not landed yet says so honestly.
#include "fenro/run.h"

namespace fenro {

namespace {

asio::awaitable<Error> NotBuilt(const char* name) {
  co_return Error::New(std::string(name) + " mode is not built yet");
}

}  // namespace

asio::awaitable<Error> RunServer(std::string, std::string, int, int, int) {
  return NotBuilt("server");
}
asio::awaitable<Error> RunClient(std::string, std::string, std::string, std::string, int, int, int,
                                 int) {
  return NotBuilt("client");
}
asio::awaitable<Error> RunClientAsHTTP(std::string, std::string, std::string, std::string, int,
                                       int, int, int) {
  return NotBuilt("client");
}
asio::awaitable<Error> RunTunnel(std::string, std::string, std::string, std::string, int, int,
                                 int) {
  return NotBuilt("tunnel");
}
asio::awaitable<Error> RunStreamServer(std::string, std::string, int, int, int) {
  return NotBuilt("streamserver");
}
asio::awaitable<Error> RunStreamClient(std::string, std::string, std::string, std::string, int,
                                       int, int, int) {
  return NotBuilt("streamclient");
}
asio::awaitable<Error> RunStreamClientAsHTTP(std::string, std::string, std::string, std::string,
                                             int, int, int, int) {
  return NotBuilt("streamclient");
}
asio::awaitable<Error> RunSSServer(std::string, std::string, int, int, int) {
  return NotBuilt("ssserver");
}
asio::awaitable<Error> RunSSClient(std::string, std::string, std::string, std::string, int, int,
                                   int, int) {
  return NotBuilt("ssclient");
}
asio::awaitable<Error> RunSSClientAsHTTP(std::string, std::string, std::string, std::string, int,
                                         int, int, int) {
  return NotBuilt("ssclient");
}
asio::awaitable<Error> RunRelay(std::string, std::string, int, int, int) {
  return NotBuilt("relay");
}
asio::awaitable<Error> RunSocks5Server(std::string, std::string, std::string, std::string, int,
                                       int, int, int) {
  return NotBuilt("socks5");
}
asio::awaitable<Error> RunSocks5ToHTTP(std::string, std::string, int, int) {
  return NotBuilt("socks5tohttp");
}
asio::awaitable<Error> RunVPN(std::string, std::string, std::string, int, int, int, int,
                              std::string, std::string, std::string, std::string, std::string) {
  return NotBuilt("vpn");
}
asio::awaitable<Error> RunTproxy(std::string, std::string, std::string, int, int, int) {
  return NotBuilt("tproxy");
}

}  // namespace fenro
