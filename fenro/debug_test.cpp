// Tests of the diagnostics pages' routing and content.
#include "fenro/debug.h"

#include <gtest/gtest.h>

#include "toolbox/stats.h"

namespace fenro {
namespace {

struct RouteCase {
  std::string head;
  std::string status_line;
  bool has_body;
};

TEST(DebugResponse, Routes) {
  const RouteCase cases[] = {
      {"GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /debug/pprof/process HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /debug/pprof/process?debug=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /debug/pprof/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /debug/pprof HTTP/1.1\r\n\r\n", "HTTP/1.1 301 Moved Permanently", false},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /debug/pprof/cmdline HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"POST /debug/pprof/ HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"GET /debug/pprof/\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /debug/pprof/ SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    std::string r = DebugResponse(c.head);
    // The status line is everything before the first CRLF of the response.
    EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status_line) << c.head;
    // The header block ends at the first blank line; the body is whatever follows those four
    // bytes, so an empty remainder means no body.
    auto split = r.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << c.head;
    std::string body = r.substr(split + 4);
    EXPECT_EQ(!body.empty(), c.has_body) << c.head;
    // Content-Length always describes the GET body, also for HEAD.
    auto cl = r.find("Content-Length: ");
    // Every case, HEAD included, must carry the header, so its search result is asserted before
    // the offset is used.
    ASSERT_NE(cl, std::string::npos);
    if (c.has_body) {
      // std::stoul parses the digits after the 16-byte header name and stops at the CRLF; the
      // figure is compared only when a body was sent, since a HEAD answer carries the GET length
      // with no bytes after it.
      EXPECT_EQ(std::stoul(r.substr(cl + 16)), body.size()) << c.head;
    }
  }
}

// Each page the index links must itself answer 200, so a page added to one side and not the other
// fails here.
TEST(DebugResponse, IndexLinksEveryPage) {
  std::string r = DebugResponse("GET /debug/pprof/ HTTP/1.1\r\n\r\n");
  for (const char* page : {"process", "gauges"}) {
    EXPECT_NE(r.find("href=\"" + std::string(page) + "\""), std::string::npos) << page;
    std::string sub = DebugResponse("GET /debug/pprof/" + std::string(page) + " HTTP/1.1\r\n\r\n");
    // rfind with position 0 only matches at the start, which makes this a prefix test on the
    // status line.
    EXPECT_EQ(sub.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
  }
}

TEST(DebugResponse, ProcessFiguresAndGauges) {
  std::string p = DebugResponse("GET /debug/pprof/process HTTP/1.1\r\n\r\n");
  for (const char* label : {"threads: ", "resident memory: ", "open file descriptors: "}) {
    auto at = p.find(label);
    ASSERT_NE(at, std::string::npos) << label;
    // The byte right after each label must be a digit.
    char first = p[at + std::string(label).size()];
    EXPECT_TRUE(first >= '0' && first <= '9') << label;  // a figure, not "?"
  }
  // While live is in scope the gauge is held, and the gauges page is expected to list it with the
  // value 1.
  toolbox::GaugeHold live(toolbox::GetGauge("debugtest.tcp"));
  std::string g = DebugResponse("GET /debug/pprof/gauges HTTP/1.1\r\n\r\n");
  // Prefixing a newline lets the match start at the first line too, and requiring newlines on both
  // sides makes the name and value a whole line rather than part of a longer gauge name.
  EXPECT_NE(("\n" + g).find("\ndebugtest.tcp 1\n"), std::string::npos) << g;
}

}  // namespace
}  // namespace fenro
