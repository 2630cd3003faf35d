// The Shadowsocks-compatible server (method aes-256-cfb): the stream server with the Shadowsocks
// key and the server's own IV in front of everything it sends back.
#pragma once

#include <memory>
#include <string>

#include "fenro/stream_server.h"

namespace fenro {

class SSServer : public StreamServer {
 public:
  SSServer() {
    send_iv_ = true;
    mode_ = "ssserver";
  }
};

// NewStreamServer with MakeSSKey(password) as the key.
Result<std::shared_ptr<SSServer>> NewSSServer(const std::string& addr, const std::string& password,
                                              int tcpTimeout, int tcpDeadline, int udpDeadline);

}  // namespace fenro
