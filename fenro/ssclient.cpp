// The Shadowsocks-compatible client.
#include "fenro/ssclient.h"

#include "fenro/sskey.h"

namespace fenro {

// Builds the client as NewStreamClient does. The only change is the key, MakeSSKey(password),
// which is what sets the Shadowsocks variant apart along with the SSClient constructor flags.
Result<std::shared_ptr<SSClient>> NewSSClient(const std::string& addr, const std::string& ip,
                                              const std::string& server,
                                              const std::string& password, int tcpTimeout,
                                              int tcpDeadline, int udpDeadline,
                                              int udpSessionTime) {
  auto c = std::make_shared<SSClient>();
  if (auto err = c->Init(addr, ip, server, MakeSSKey(password), tcpTimeout, tcpDeadline,
                         udpDeadline, udpSessionTime)) {
    // If Init fails, the caller gets no object, only the error.
    return {nullptr, err};
  }
  return {c, {}};
}

}  // namespace fenro
