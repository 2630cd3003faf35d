// The HTTP proxy front shared by the client-side modes.
#include "fenro/http_front.h"

#include <algorithm>

#include "fenro/util.h"
#include "toolbox/address.h"
#include "toolbox/log.h"

namespace fenro {

// Built once, on the first call, and the same object is returned on every later call.
const Error& ErrHeaderTooLong() {
  static const Error e = Error::New("HTTP header too long");
  return e;
}
const Error& ErrInvalidRequest() {
  static const Error e = Error::New("Invalid Request");
  return e;
}

namespace {

// Searches the whole buffer on every call, so a blank line split across two reads is still found.
bool HasBlankLine(const Bytes& b) {
  static constexpr std::string_view kBlank = "\r\n\r\n";
  return std::search(b.begin(), b.end(), kBlank.begin(), kBlank.end()) != b.end();
}

// Takes the connection by value so each accepted connection's task owns it. A failure to set the
// timeouts drops the connection before handle runs, and errors from either step are only logged.
asio::awaitable<void> ServeFrontConn(TcpConn c, int tcpTimeout, int tcpDeadline,
                                     std::function<asio::awaitable<Error>(TcpConn&)> handle) {
  if (auto err = ApplyTimeouts(c, tcpTimeout, tcpDeadline)) {
    toolbox::Log(err.Message());
    co_return;
  }
  if (auto err = co_await handle(c)) toolbox::Log(err.Message());
}

}  // namespace

asio::awaitable<Result<HTTPRequest>> ReadHTTPRequest(TcpConn& c) {
  using R = Result<HTTPRequest>;
  HTTPRequest r;
  uint8_t piece[kHTTPReadStep];
  // Reads are appended until the head ends. The blank-line check comes before the size check, so a
  // read that completes the head is accepted even past kMaxHTTPHead. With full 1024-byte reads,
  // 2048 bytes keep reading, and a third read reaching 3072 bytes without a blank line ends with
  // ErrHeaderTooLong.
  for (;;) {
    auto [n, err] = co_await c.Read(piece);
    if (err) co_return R{{}, err};
    r.Data.insert(r.Data.end(), piece, piece + n);
    if (HasBlankLine(r.Data)) break;
    if (r.Data.size() > kMaxHTTPHead) co_return R{{}, ErrHeaderTooLong()};
  }
  // Method and target are the first two blank-separated words of the request line.
  std::string_view head(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t first = line.find(' ');
  if (first == std::string_view::npos) co_return R{{}, ErrInvalidRequest()};
  size_t second = line.find(' ', first + 1);
  // A request line of fewer than three words is rejected.
  if (second == std::string_view::npos) co_return R{{}, ErrInvalidRequest()};
  r.Method = std::string(line.substr(0, first));
  std::string target(line.substr(first + 1, second - first - 1));
  // A CONNECT target goes through as written. Other methods need a URL from which
  // GetAddressFromURL derives host:port, and its failure is returned.
  if (r.IsConnect()) {
    r.Address = std::move(target);
  } else {
    auto [address, uerr] = toolbox::GetAddressFromURL(target);
    if (uerr) co_return R{{}, uerr};
    r.Address = std::move(address);
  }
  co_return R{std::move(r), {}};
}

asio::awaitable<Error> AnswerConnect(TcpConn& c, const HTTPRequest& r) {
  if (!r.IsConnect()) co_return Error{};
  co_return co_await c.Write(toolbox::View(kConnectEstablished));
}

asio::awaitable<Error> ServeHTTPRequest(TcpConn& c, plugin::HTTPMiddleman* middleman,
                                        const HTTPUpstream& upstream) {
  auto [r, err] = co_await ReadHTTPRequest(c);
  if (err) co_return err;
  if (middleman) {
    auto h = co_await middleman->Handle(r.Method, r.Address, r.Data, c);
    // A middleman error or a handled request ends here; only an unhandled request goes upstream.
    if (h.err || h.handled) co_return h.err;
  }
  co_return co_await upstream(c, r);
}

asio::awaitable<Error> ListenAndServeHTTPFront(
    asio::ip::tcp::endpoint ep, int tcpTimeout, int tcpDeadline,
    std::function<void(toolbox::TcpListener)> opened,
    std::function<asio::awaitable<Error>(TcpConn&)> handle) {
  auto [listener, err] = toolbox::TcpListener::Listen(ep, tcpTimeout, toolbox::FirstWord::kClient);
  if (err) co_return err;
  if (opened) opened(listener);
  // Named, not a temporary: GCC 12 may destroy temporaries of a co_await expression twice.
  std::function<asio::awaitable<void>(TcpConn)> serve = [=](TcpConn c) {
    return ServeFrontConn(std::move(c), tcpTimeout, tcpDeadline, handle);
  };
  Error serve_err = co_await listener.Serve(std::move(serve));
  co_return serve_err;
}

}  // namespace fenro
