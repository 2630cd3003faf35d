// Entry points: each builds its mode from command-line values and serves until a listener fails.
// They run inside the process runtime (toolbox::RunMain) and return the mode's first error.
#pragma once

#include <asio.hpp>
#include <string>

#include "toolbox/error.h"

namespace fenro {

using toolbox::Error;

// The timing values, like those of every entry point here, pass unchanged to the mode's
// constructor.
asio::awaitable<Error> RunServer(std::string address, std::string password, int tcpTimeout,
                                 int tcpDeadline, int udpDeadline);
// Client modes also take ip and udpSessionTime, which the mode's constructor interprets.
asio::awaitable<Error> RunClient(std::string address, std::string ip, std::string server,
                                 std::string password, int tcpTimeout, int tcpDeadline,
                                 int udpDeadline, int udpSessionTime);
// Builds the same client as RunClient but serves it through its HTTP listener.
asio::awaitable<Error> RunClientAsHTTP(std::string address, std::string ip, std::string server,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime);
// to is handed to the tunnel mode along with the server and password.
asio::awaitable<Error> RunTunnel(std::string address, std::string to, std::string server,
                                 std::string password, int tcpTimeout, int tcpDeadline,
                                 int udpDeadline);
asio::awaitable<Error> RunStreamServer(std::string address, std::string password, int tcpTimeout,
                                       int tcpDeadline, int udpDeadline);
asio::awaitable<Error> RunStreamClient(std::string address, std::string ip, std::string server,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime);
asio::awaitable<Error> RunStreamClientAsHTTP(std::string address, std::string ip,
                                             std::string server, std::string password,
                                             int tcpTimeout, int tcpDeadline, int udpDeadline,
                                             int udpSessionTime);
asio::awaitable<Error> RunSSServer(std::string address, std::string password, int tcpTimeout,
                                   int tcpDeadline, int udpDeadline);
asio::awaitable<Error> RunSSClient(std::string address, std::string ip, std::string server,
                                   std::string password, int tcpTimeout, int tcpDeadline,
                                   int udpDeadline, int udpSessionTime);
asio::awaitable<Error> RunSSClientAsHTTP(std::string address, std::string ip, std::string server,
                                         std::string password, int tcpTimeout, int tcpDeadline,
                                         int udpDeadline, int udpSessionTime);
// No password: the relay forwards in the clear, and remote is resolved once when the relay is
// built.
asio::awaitable<Error> RunRelay(std::string address, std::string remote, int tcpTimeout,
                                int tcpDeadline, int udpDeadline);
asio::awaitable<Error> RunSocks5Server(std::string address, std::string ip, std::string username,
                                       std::string password, int tcpTimeout, int tcpDeadline,
                                       int udpDeadline, int udpSessionTime);
// socks5 names the SOCKS5 server that the converter forwards to.
asio::awaitable<Error> RunSocks5ToHTTP(std::string address, std::string socks5, int timeout,
                                       int deadline);
// Takes tun device and gateway settings, but run.cpp answers it with a not-built error whatever is
// passed.
asio::awaitable<Error> RunVPN(std::string address, std::string server, std::string password,
                              int tcpTimeout, int tcpDeadline, int udpDeadline, int udpSessionTime,
                              std::string tunDevice, std::string tunIP, std::string tunGateway,
                              std::string tunMask, std::string defaultGateway);
// Also answered by run.cpp with a not-built error regardless of its arguments.
asio::awaitable<Error> RunTproxy(std::string address, std::string server, std::string password,
                                 int tcpTimeout, int tcpDeadline, int udpDeadline);

}  // namespace fenro
