// Tests of argument normalisation and the multi-instance value split.
#include "cli/fenro/args.h"

#include <gtest/gtest.h>

#include "cli/fenro/commands.h"

namespace fenro::cli {
namespace {

// A small application shaped like the real one: a global flag and option, one sub-command whose
// -l alias differs from the global one.
struct Fixture {
  CLI::App app{"test", "fenro"};
  bool debug = false, http = false;
  std::string address, listen, password;
  Fixture() {
    app.add_flag("-d,--debug", debug);
    app.add_option("-l,--listen", address);
    CLI::App* sub = app.add_subcommand("client");
    sub->add_option("-l,--listen", listen);
    sub->add_option("-p,--password", password);
    sub->add_flag("--http", http);
  }
};

struct Case {
  std::vector<std::string> in, want;
  std::string unknown;
};

TEST(NormalizeArgs, Table) {
  const Case cases[] = {
      {{"-d", "-listen", ":1", "client"}, {"--debug", "--listen", ":1", "client"}, ""},
      {{"client", "-listen", "x", "-password=y"}, {"client", "--listen", "x", "--password=y"}, ""},
      {{"client", "--listen=x", "-l=y", "--l", "z"},
       {"client", "--listen=x", "--listen=y", "--listen", "z"},
       ""},
      // Values that look like options are kept as they are.
      {{"client", "-p", "-secret", "-l", "--x"},
       {"client", "--password", "-secret", "--listen", "--x"},
       ""},
      {{"client", "-http", "-http=false"}, {"client", "--http", "--http=false"}, ""},
      // Unknown options keep their name for the parser's error; long names get two dashes.
      {{"client", "-bogus", "-x", "-lfoo"}, {"client", "--bogus", "-x", "--lfoo"}, ""},
      // Global options are not looked up after the sub-command.
      {{"client", "-debug"}, {"client", "--debug"}, ""},
      {{"nosuch", "client"}, {"nosuch", "client"}, "nosuch"},
      {{"-l", "client", "nosuch"}, {"--listen", "client", "nosuch"}, "nosuch"},
      {{"client", "--", "-listen"}, {"client", "--", "-listen"}, ""},
      {{"client", "-", "-p"}, {"client", "-", "--password"}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    NormalizedArgs got = NormalizeArgs(f.app, c.in);
    EXPECT_EQ(got.args, c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(got.unknown_command, c.unknown) << testing::PrintToString(c.in);
  }
}

TEST(SplitPair, OneBlankExactly) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string, P> cases[] = {
      {"0.0.0.0:1080 secret", P{{"0.0.0.0:1080", "secret"}}},
      {":1 a\tb", P{{":1", "a\tb"}}},
      {":1", std::nullopt},
      {":1  a", std::nullopt},
      {":1 a b", std::nullopt},
      {":1 ", std::nullopt},
      {" a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(SplitPair(value), want) << value;
}

}  // namespace
}  // namespace fenro::cli
