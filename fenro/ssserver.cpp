// The Shadowsocks-compatible server.
#include "fenro/ssserver.h"

#include "fenro/sskey.h"

namespace fenro {

// Builds the server as NewStreamServer does, but with MakeSSKey(password). A resolve failure in
// Init yields a null server and that error.
Result<std::shared_ptr<SSServer>> NewSSServer(const std::string& addr, const std::string& password,
                                              int tcpTimeout, int tcpDeadline, int udpDeadline) {
  auto s = std::make_shared<SSServer>();
  if (auto err = s->Init(addr, MakeSSKey(password), tcpTimeout, tcpDeadline, udpDeadline)) {
    return {nullptr, err};
  }
  return {s, {}};
}

}  // namespace fenro
