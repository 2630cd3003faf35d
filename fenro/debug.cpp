// The debug switch and the diagnostics HTTP server under "/debug/pprof/".
#include "fenro/debug.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "socks5/socks5.h"
#include "toolbox/listen.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"
#include "toolbox/stats.h"

namespace fenro {

namespace {

// Limit on the buffered request head; past it, with no blank line seen yet, the answer is 431.
constexpr size_t kMaxHead = 8192;
// One deadline covers reading the whole request and writing the answer.
constexpr int kRequestSeconds = 10;

// Content-Length is always the body's size, even when with_body is false, so HEAD gets the same
// headers as GET. Each line in extra must end with its own CRLF.
std::string Response(int status, std::string_view reason, std::string_view type,
                     const std::string& body, bool with_body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  out += extra;
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

// The value of a "Name:   value kB" line of /proc/self/status, or "?" when absent.
std::string StatusField(const std::string& status, std::string_view name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    // The name must be followed directly by a colon, so "VmRSS" does not match "VmRSSx:". The line
    // "VmRSS:\t  1234 kB" gives "1234 kB".
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      auto start = line.find_first_not_of(" \t", name.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

std::string ProcessPage() {
  std::ifstream f("/proc/self/status");
  std::stringstream status;
  // If the file cannot be opened, nothing is read, and every field then shows "?".
  status << f.rdbuf();
  std::error_code ec;
  long fds = 0;
  // The error_code form never throws. A failure to open or to advance stops counting, and the
  // count is then reported as "?".
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  std::string out;
  out += "threads: " + StatusField(status.str(), "Threads") + "\n";
  out += "resident memory: " + StatusField(status.str(), "VmRSS") + "\n";
  out += "peak resident memory: " + StatusField(status.str(), "VmHWM") + "\n";
  // The directory listing itself holds one descriptor while it runs.
  out += "open file descriptors: " + (ec ? std::string("?") : std::to_string(fds - 1)) + "\n";
  return out;
}

std::string GaugesPage() {
  std::string out;
  for (const auto& [name, value] : toolbox::Gauges()) {
    // One "name value" line per gauge, for example "client.tcp 3".
    out += name + " " + std::to_string(value) + "\n";
  }
  return out;
}

constexpr std::string_view kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Fenro diagnostics</p>\n"
    "<ul>\n"
    "<li><a href=\"process\">process</a>: threads, resident memory, open file descriptors</li>\n"
    "<li><a href=\"gauges\">gauges</a>: live connections and UDP exchanges per mode</li>\n"
    "</ul>\n"
    "</body></html>\n";

asio::awaitable<void> ServeRequest(toolbox::TcpConn conn) {
  conn.SetDeadline(toolbox::DeadlineIn(kRequestSeconds));
  std::string head;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    // The terminator is checked before the size limit, so a 9000-byte head that already holds its
    // blank line is still answered. Both CRLF and bare LF head endings are accepted.
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
      break;
    }
    if (head.size() > kMaxHead) {
      std::string r = Response(431, "Request Header Fields Too Large", "text/plain", "", false);
      co_await conn.Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
      co_return;
    }
    auto [n, err] = co_await conn.Read(buf);
    if (err) co_return;  // the client went away or stalled: nothing to answer
    head.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  std::string r = DebugResponse(head);
  // If the write fails, the task ends silently. Otherwise a half-close lets the client see the end
  // of the response.
  if (co_await conn.Write({reinterpret_cast<const uint8_t*>(r.data()), r.size()})) co_return;
  conn.CloseWrite();
}

asio::awaitable<void> ServeDebug(toolbox::TcpListener listener, std::string address) {
  // Serve runs until the listener fails, and that error is logged once.
  toolbox::Error err = co_await listener.Serve(ServeRequest);
  toolbox::Log("debug server on " + address + ": " + err.Message());
}

}  // namespace

std::string DebugResponse(std::string_view request_head) {
  auto line_end = request_head.find_first_of("\r\n");
  std::string_view line = request_head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The line must hold at least two spaces, and the text after the second must start with
  // "HTTP/1."; anything else gets 400.
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return Response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", true);
  }
  std::string_view method = line.substr(0, sp1);
  // "GET /debug/pprof/gauges?x=1 HTTP/1.1" yields the target "/debug/pprof/gauges?x=1"; the query
  // is removed below to give the path.
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") {
    return Response(405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n",
                    true, "Allow: GET, HEAD\r\n");
  }
  // HEAD gets the same status and headers as GET, without the body.
  const bool body = method == "GET";
  std::string_view path = target.substr(0, target.find('?'));
  const std::string text = "text/plain; charset=utf-8";
  // The path without a trailing slash is redirected, so the index's relative links resolve under
  // "/debug/pprof/".
  if (path == "/debug/pprof") {
    return Response(301, "Moved Permanently", text, "", body, "Location: /debug/pprof/\r\n");
  }
  if (path == "/debug/pprof/") {
    return Response(200, "OK", "text/html; charset=utf-8", std::string(kIndex), body);
  }
  if (path == "/debug/pprof/process") return Response(200, "OK", text, ProcessPage(), body);
  if (path == "/debug/pprof/gauges") return Response(200, "OK", text, GaugesPage(), body);
  return Response(404, "Not Found", text, "404 page not found\n", body);
}

void EnableDebug(std::string address) {
  static std::atomic<bool> enabled{false};
  // Only the first call goes on, even when its address then fails, so later calls never retry.
  if (enabled.exchange(true)) return;

  // Trace lines are switched on before the listener is tried, so they stay on even if the server
  // cannot start.
  socks5::Debug = true;

  auto [ep, err] = toolbox::ResolveTCPAddr(address);
  if (err) {
    toolbox::Log("debug server on " + address + ": " + err.Message());
    return;
  }
  auto [listener, lerr] = toolbox::TcpListener::Listen(ep);
  if (lerr) {
    toolbox::Log("debug server on " + address + ": " + lerr.Message());
    return;
  }
  // The listener moves into a task on the local executor, and this call returns at once.
  toolbox::Spawn(toolbox::LocalExecutor(), ServeDebug(std::move(listener), std::move(address)));
}

}  // namespace fenro
