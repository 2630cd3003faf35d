// The Shadowsocks-compatible client (method aes-256-cfb): the stream client with the Shadowsocks
// key, dropping the server's own IV at the start of everything it receives.
#pragma once

#include <memory>
#include <string>

#include "fenro/stream_client.h"

namespace fenro {

class SSClient : public StreamClient {
 public:
  SSClient() {
    discard_iv_ = true;
    mode_ = "ssclient";
  }
};

// NewStreamClient with MakeSSKey(password) as the key.
Result<std::shared_ptr<SSClient>> NewSSClient(const std::string& addr, const std::string& ip,
                                              const std::string& server,
                                              const std::string& password, int tcpTimeout,
                                              int tcpDeadline, int udpDeadline,
                                              int udpSessionTime);

}  // namespace fenro
