// Host:port texts: the port check, URL addresses and splitting.
#include "toolbox/address.h"

#include <array>

#include <gtest/gtest.h>

namespace toolbox {
namespace {

TEST(HasPort, MatchesNameColonDigitsAtTheEnd) {
  struct Case {
    const char* text;
    bool want;
  };
  // "::1" counts as having a port: the pattern needs one or more characters, then a colon, then
  // digits to the end, so ":" then ":1" matches. ":80" fails because nothing comes before its
  // colon.
  for (auto c : {Case{"a:1", true}, Case{"[::1]:53", true}, Case{"::1", true},
                 Case{"example.com:8080", true}, Case{":80", false}, Case{"example.com", false},
                 Case{"example.com:", false}, Case{"", false}, Case{"a:1x", false}}) {
    EXPECT_EQ(HasPort(c.text), c.want) << c.text;
  }
}

TEST(GetAddressFromURL, PortOrEighty) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The https case still gets port 80, and a bracketed IPv6 host keeps its brackets in the result.
  for (auto c : {Case{"http://example.com/path?q=1", "example.com:80"},
                 Case{"http://example.com:8080/", "example.com:8080"},
                 Case{"https://secure.example/", "secure.example:80"},
                 Case{"http://[::1]:81/", "[::1]:81"}, Case{"http://[::1]/", "[::1]:80"}}) {
    auto [addr, err] = GetAddressFromURL(c.url);
    EXPECT_FALSE(err) << c.url;
    EXPECT_EQ(addr, c.want) << c.url;
  }
  // A host with a space is rejected with an error.
  EXPECT_TRUE(GetAddressFromURL("http://bad host/").err);
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    bool ok;
  };
  // A bare "::1" fails (too many colons), while "[::1]:53" splits with the brackets removed; an
  // empty host or an empty port is accepted.
  for (auto c : {Case{"1.2.3.4:80", "1.2.3.4", "80", true}, Case{"[::1]:53", "::1", "53", true},
                 Case{":1080", "", "1080", true}, Case{"host:", "host", "", true},
                 Case{"nohost", "", "", false}, Case{"::1", "", "", false},
                 Case{"[::1]", "", "", false}}) {
    auto [hp, err] = SplitHostPort(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
  EXPECT_EQ(SplitHostPort("nohost").err.Message(), "address nohost: missing port in address");
  // Joining brackets any host containing a colon, the reverse of splitting.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
}

TEST(Address, IPv4TextWritesEveryOctetWidthAndPort) {
  struct Case {
    std::array<uint8_t, 4> addr;
    int port;  // -1: no port
    const char* text;
  };
  // The cases cover one-, two- and three-digit octets and ports 0 and 65535; port 0 is still
  // written.
  for (auto c : {Case{{0, 0, 0, 0}, -1, "0.0.0.0"},
                 Case{{255, 255, 255, 255}, 65535, "255.255.255.255:65535"},
                 Case{{10, 0, 99, 100}, 0, "10.0.99.100:0"},
                 Case{{127, 0, 0, 1}, 8080, "127.0.0.1:8080"}}) {
    // A port of -1 selects the overload without a port.
    std::string got = c.port < 0 ? IPv4Text(c.addr) : IPv4Text(c.addr, uint16_t(c.port));
    EXPECT_EQ(got, c.text);
  }
}

}  // namespace
}  // namespace toolbox
