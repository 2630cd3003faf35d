// The fenro command line: every sub-command with its options, required-option check and action.
#include "cli/fenro/commands.h"

#include <CLI/CLI.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <malloc.h>
#include <memory>

#include "cli/fenro/args.h"
#include "fenro/debug.h"
#include "fenro/qr.h"
#include "fenro/run.h"
#include "toolbox/log.h"
#include "toolbox/runtime.h"

namespace fenro::cli {

namespace {

using toolbox::Error;

// These make up the application title in Parse and the text printed by -v.
constexpr const char* kName = "Fenro";
constexpr const char* kVersion = "20180909";
constexpr const char* kUsage = "A Cross-Platform Proxy/VPN Software";

// Every option value of every sub-command; only the chosen sub-command writes into it.
struct Values {
  // debug comes from the global -d, and debugAddress from the global -l, not from a sub-command's
  // -l.
  bool debug = false;
  std::string debugAddress = ":6060";

  // An empty string means the option was not given, and Missing relies on that, so none of these
  // has a default.
  std::string listen, password, ip, server, to, remote, username, socks5, url;
  std::vector<std::string> listenpassword, listenremote;
  // Defaults in seconds, used when the option is absent; always_capture_default in Parse shows
  // them in help.
  int tcpTimeout = 60, tcpDeadline = 0, udpDeadline = 60, udpSessionTime = 60;
  int timeout = 60, deadline = 0;
  bool http = false, stream = false, remove = false;
  std::string tunDevice = "tun0", tunIP = "10.9.9.2", tunGateway = "10.9.9.1",
              tunMask = "255.255.255.0", defaultGateway;
  // Holds zero or one name, set by the help sub-command.
  std::vector<std::string> helpTopic;

  // The chosen mode, run once the parser is gone.
  std::function<int()> serve;
};

// Pairs a sub-command with the action Parse runs when that sub-command was parsed.
struct Command {
  CLI::App* app;
  std::function<int()> action;
};

// With session set, also adds --udpSessionTime, which the client variants, vpn and socks5 take.
void AddTimeouts(CLI::App* c, Values& v, bool session) {
  c->add_option("--tcpTimeout", v.tcpTimeout, "connection tcp keepalive timeout (s)");
  c->add_option("--tcpDeadline", v.tcpDeadline, "connection deadline time (s)");
  c->add_option("--udpDeadline", v.udpDeadline, "connection deadline time (s)");
  if (session) {
    c->add_option("--udpSessionTime", v.udpSessionTime,
                  "udp session time (s), in most cases need this");
  }
}

// This overrides the TakeLast policy Parse gives every option, so -l "a x" -l "b y" yields two
// entries.
void AddList(CLI::App* c, const char* names, std::vector<std::string>& into, const char* usage) {
  // One value per occurrence, repeated occurrences collect in order.
  c->add_option(names, into, usage)
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Help is printed with "fenro" as the program name and flushed at once.
void PrintHelp(const CLI::App* c) { std::cout << c->help("fenro") << std::flush; }

// Required options count as present when not empty; a missing one shows the command's help.
bool Missing(const CLI::App* c, std::initializer_list<const std::string*> required) {
  // Stops at the first empty value and prints help once. Callers then return 0, so a missing
  // option does not fail the exit status.
  for (const std::string* r : required) {
    if (r->empty()) {
      PrintHelp(c);
      return true;
    }
  }
  return false;
}

// No error gives status 0; an error is logged and gives 1.
int ExitWith(const Error& err) {
  if (!err) return 0;
  toolbox::Log(err.Message());
  return 1;
}

// Sets the mode to run inside the runtime, with the debug switch first when asked for. The run
// starts after the parser is destroyed, so entry must not refer to anything of the parse.
int Serve(Values& v, std::function<asio::awaitable<Error>()> entry) {
  // Captures v by reference, so Values must outlive the run; it lives in RunCommandLine. The debug
  // endpoint is enabled inside the coroutine, before entry starts.
  v.serve = [&v, entry = std::move(entry)] {
    return ExitWith(toolbox::RunMain([&]() -> asio::awaitable<Error> {
      if (v.debug) EnableDebug(v.debugAddress);
      co_return co_await entry();
    }));
  };
  // This 0 is only the status of parsing; RunCommandLine then calls v.serve and returns its
  // status.
  return 0;
}

using PairEntry = std::function<asio::awaitable<Error>(std::string, std::string)>;
using ErrorQueue = asio::experimental::concurrent_channel<void(std::error_code, Error)>;

// The queue is shared through shared_ptr, so it stays alive for instances still running after
// RunInstances has returned.
asio::awaitable<void> RunInstance(std::shared_ptr<ErrorQueue> queue, PairEntry entry,
                                  std::string first, std::string second) {
  Error err = co_await entry(std::move(first), std::move(second));
  // The queue holds one slot per instance, so this never waits; only the first result is read.
  queue->try_send(std::error_code{}, err);
}

// Starts one instance per value in order; an invalid value ends the run with `invalid` while
// the instances before it keep running until the process ends. Otherwise the first result any
// instance returns ends the run.
asio::awaitable<Error> RunInstances(std::vector<std::string> values, std::string invalid,
                                    PairEntry entry) {
  auto ex = co_await asio::this_coro::executor;
  // Capacity equals the number of values, so each instance's try_send finds a free slot.
  auto queue = std::make_shared<ErrorQueue>(ex, values.size());
  for (const std::string& value : values) {
    auto pair = SplitPair(value);
    // Validation is interleaved with start-up. For values "a x" then "bad", the first instance is
    // already running when the invalid error ends the run.
    if (!pair) co_return Error::New(invalid);
    // Instances are spawned on the local executor and not awaited; the only link back to them is
    // the queue.
    toolbox::Spawn(toolbox::LocalExecutor(),
                   RunInstance(queue, entry, std::move(pair->first), std::move(pair->second)));
  }
  // A channel error code becomes the run's error; otherwise the first instance result is returned.
  auto [ec, err] = co_await queue->async_receive(toolbox::kTuple);
  if (ec) co_return Error(ec);
  co_return err;
}

int ServeMany(Values& v, const std::vector<std::string>& values, const char* invalid,
              PairEntry entry) {
  // Captures values by reference; it names a vector inside v, which outlives the run. invalid is a
  // string literal.
  return Serve(v, [&values, invalid, entry = std::move(entry)]() {
    return RunInstances(values, invalid, entry);
  });
}

// The three timeouts shared by all instances of a multi-instance command.
template <auto Run>
PairEntry InstanceOf(const Values& v) {
  // Copies the three timeouts when the action runs, after parsing, so each instance entry holds
  // its own values and does not reach back into v.
  return [t = v.tcpTimeout, d = v.tcpDeadline, u = v.udpDeadline](std::string a, std::string b) {
    return Run(std::move(a), std::move(b), t, d, u);
  };
}

CLI::App* AddServer(CLI::App& app, Values& v, const char* name, const char* usage) {
  CLI::App* c = app.add_subcommand(name, usage);
  c->add_option("-l,--listen", v.listen, "Server listen address, like: 0.0.0.0:1080");
  c->add_option("-p,--password", v.password, "Server password");
  AddTimeouts(c, v, false);
  return c;
}

// A single repeatable -l takes "address password" pairs in place of separate -l and -p options.
CLI::App* AddServers(CLI::App& app, Values& v, const char* name, const char* usage,
                     const char* list_usage) {
  CLI::App* c = app.add_subcommand(name, usage);
  AddList(c, "-l,--listenpassword", v.listenpassword, list_usage);
  AddTimeouts(c, v, false);
  return c;
}

CLI::App* AddClient(CLI::App& app, Values& v, const char* name, const char* usage) {
  CLI::App* c = app.add_subcommand(name, usage);
  c->add_option("-l,--listen", v.listen, "Client listen address, like: 127.0.0.1:1080");
  c->add_option("-i,--ip", v.ip, "Client IP address, like: 127.0.0.1");
  c->add_option("-s,--server", v.server, "Server address, like: 1.2.3.4:1080");
  c->add_option("-p,--password", v.password, "Server password");
  AddTimeouts(c, v, true);
  c->add_flag("--http", v.http, "If true, client start a http(s) proxy. default socks5");
  return c;
}

// Checks the required options, then leaves Run for Serve to start later.
template <auto Run>
std::function<int()> ServerAction(CLI::App* c, Values& v) {
  return [c, &v] {
    if (Missing(c, {&v.listen, &v.password})) return 0;
    return Serve(
        v, [&] { return Run(v.listen, v.password, v.tcpTimeout, v.tcpDeadline, v.udpDeadline); });
  };
}

template <auto Run>
std::function<int()> ServersAction(CLI::App* c, Values& v) {
  return [c, &v] {
    // With no pairs given, prints help and exits 0, like Missing.
    if (v.listenpassword.empty()) {
      PrintHelp(c);
      return 0;
    }
    return ServeMany(v, v.listenpassword, "Invalid listenpassword", InstanceOf<Run>(v));
  };
}

template <auto Run, auto RunAsHTTP>
std::function<int()> ClientAction(CLI::App* c, Values& v) {
  return [c, &v] {
    if (Missing(c, {&v.listen, &v.ip, &v.server, &v.password})) return 0;
    return Serve(v, [&] {
      // --http picks the HTTP proxy variant; otherwise the SOCKS5 one runs.
      auto run = v.http ? RunAsHTTP : Run;
      return run(v.listen, v.ip, v.server, v.password, v.tcpTimeout, v.tcpDeadline, v.udpDeadline,
                 v.udpSessionTime);
    });
  };
}

// Every option binds into v, and sub-commands are added in the order help lists them. Actions read
// v only after the parse, when they are called.
std::vector<Command> AddCommands(CLI::App& app, Values& v) {
  std::vector<Command> commands;
  auto add = [&](CLI::App* c, std::function<int()> action) {
    commands.push_back({c, std::move(action)});
  };

  // 1 server, 2 servers, 3 client
  CLI::App* c = AddServer(app, v, "server", "Run as server mode");
  add(c, ServerAction<RunServer>(c, v));
  c = AddServers(app, v, "servers", "Run as multiple servers mode",
                 "server and password, like '0.0.0.0:1080 password'");
  add(c, ServersAction<RunServer>(c, v));
  c = AddClient(app, v, "client", "Run as client mode");
  add(c, ClientAction<RunClient, RunClientAsHTTP>(c, v));

  // 4 tunnel
  c = app.add_subcommand("tunnel", "Run as tunnel mode");
  c->add_option("-l,--listen", v.listen, "Client listen address, like: 127.0.0.1:1080");
  c->add_option("-t,--to", v.to, "Tunnel to where, like: 8.8.8.8:53");
  c->add_option("-s,--server", v.server, "Server address, like: 1.2.3.4:1080");
  c->add_option("-p,--password", v.password, "Server password");
  AddTimeouts(c, v, false);
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.to, &v.server, &v.password})) return 0;
    return Serve(v, [&] {
      return RunTunnel(v.listen, v.to, v.server, v.password, v.tcpTimeout, v.tcpDeadline,
                       v.udpDeadline);
    });
  });

  // 5 tproxy
  c = app.add_subcommand("tproxy", "Run as tproxy mode, transparent proxy, only works on Linux");
  c->add_option("-l,--listen", v.listen, "Client listen address, like: 127.0.0.1:1080");
  c->add_option("-s,--server", v.server, "Server address, like: 1.2.3.4:1080");
  c->add_option("-p,--password", v.password, "Server password");
  AddTimeouts(c, v, false);
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.server, &v.password})) return 0;
    return Serve(v, [&] {
      return RunTproxy(v.listen, v.server, v.password, v.tcpTimeout, v.tcpDeadline, v.udpDeadline);
    });
  });

  // 6 vpn
  c = app.add_subcommand("vpn", "Run as VPN mode");
  c->add_option("-l,--listen", v.listen,
                "Client listen address, must use 127.0.0.1, like: 127.0.0.1:1080");
  c->add_option("-s,--server", v.server, "Server address, must use IP, like: 1.2.3.4:1080");
  c->add_option("-p,--password", v.password, "Server password");
  AddTimeouts(c, v, true);
  c->add_option("--tunDevice", v.tunDevice, "tun name");
  c->add_option("--tunIP", v.tunIP, "tun IP");
  c->add_option("--tunGateway", v.tunGateway, "tun gateway");
  c->add_option("--tunMask", v.tunMask, "tun mask");
  c->add_option("--defaultGateway", v.defaultGateway,
                "Your default gateway, Only needed on windows that are not utf8 encoded.");
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.server, &v.password})) return 0;
    return Serve(v, [&] {
      return RunVPN(v.listen, v.server, v.password, v.tcpTimeout, v.tcpDeadline, v.udpDeadline,
                    v.udpSessionTime, v.tunDevice, v.tunIP, v.tunGateway, v.tunMask,
                    v.defaultGateway);
    });
  });

  // 7 streamserver, 8 streamservers, 9 streamclient
  c = AddServer(app, v, "streamserver", "Run as server mode");
  add(c, ServerAction<RunStreamServer>(c, v));
  c = AddServers(app, v, "streamservers", "Run as multiple servers mode",
                 "server and password, like '0.0.0.0:1080 password'");
  add(c, ServersAction<RunStreamServer>(c, v));
  c = AddClient(app, v, "streamclient", "Run as client mode");
  add(c, ClientAction<RunStreamClient, RunStreamClientAsHTTP>(c, v));

  // 10 ssserver, 11 ssservers, 12 ssclient
  c = AddServer(app, v, "ssserver", "Run as shadowsocks server mode, fixed method is aes-256-cfb");
  add(c, ServerAction<RunSSServer>(c, v));
  c = AddServers(app, v, "ssservers",
                 "Run as shadowsocks multiple servers mode, fixed method is aes-256-cfb",
                 "server address and password, like '0.0.0.0:1080 password'");
  add(c, ServersAction<RunSSServer>(c, v));
  c = AddClient(app, v, "ssclient", "Run as shadowsocks client mode, fixed method is aes-256-cfb");
  add(c, ClientAction<RunSSClient, RunSSClientAsHTTP>(c, v));

  // 13 socks5
  c = app.add_subcommand("socks5", "Run as raw socks5 server");
  c->add_option("-l,--listen", v.listen, "Client listen address, like: 127.0.0.1:1080");
  c->add_option("-i,--ip", v.ip, "Client IP address, like: 127.0.0.1");
  c->add_option("--username", v.username, "User name, optional");
  c->add_option("--password", v.password, "Password, optional");
  AddTimeouts(c, v, true);
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.ip})) return 0;
    return Serve(v, [&] {
      return RunSocks5Server(v.listen, v.ip, v.username, v.password, v.tcpTimeout, v.tcpDeadline,
                             v.udpDeadline, v.udpSessionTime);
    });
  });

  // 14 relay, 15 relays
  c = app.add_subcommand("relay", "Run as relay mode");
  c->add_option("-l,--listen", v.listen, "Relay server address: 0.0.0.0:1080");
  c->add_option("-r,--remote", v.remote, "Server address, like: 1.2.3.4:1080");
  AddTimeouts(c, v, false);
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.remote})) return 0;
    return Serve(v, [&] {
      return RunRelay(v.listen, v.remote, v.tcpTimeout, v.tcpDeadline, v.udpDeadline);
    });
  });
  c = app.add_subcommand("relays", "Run as multiple relays mode");
  AddList(c, "-l,--listenremote", v.listenremote,
          "listen address and server address, like '0.0.0.0:1080 1.2.3.4:1080'");
  AddTimeouts(c, v, false);
  add(c, [c, &v] {
    if (v.listenremote.empty()) {
      PrintHelp(c);
      return 0;
    }
    // The two halves of each pair become RunRelay's listen and remote addresses.
    return ServeMany(v, v.listenremote, "Invalid listenremote", InstanceOf<RunRelay>(v));
  });

  // 16 qr
  c = app.add_subcommand("qr", "Print fenro server QR code");
  c->add_option("-s,--server", v.server, "Server address, like: 1.2.3.4:1080");
  c->add_option("-p,--password", v.password, "Server password");
  c->add_flag("--stream", v.stream, "Fenro stream or not");
  add(c, [c, &v] {
    if (Missing(c, {&v.server, &v.password})) return 0;
    // qr runs directly, not through Serve, so v.serve stays empty and RunCommandLine returns this
    // status.
    return ExitWith(QR(v.stream, v.server, v.password));
  });

  // 17 socks5tohttp
  c = app.add_subcommand("socks5tohttp", "Convert socks5 to http proxy");
  c->add_option("-l,--listen", v.listen, "Client listen address: like: 127.0.0.1:8080");
  c->add_option("-s,--socks5", v.socks5, "Socks5 address");
  c->add_option("--timeout", v.timeout, "connection tcp keepalive timeout (s)");
  c->add_option("--deadline", v.deadline, "connection deadline time (s)");
  add(c, [c, &v] {
    if (Missing(c, {&v.listen, &v.socks5})) return 0;
    return Serve(v, [&] { return RunSocks5ToHTTP(v.listen, v.socks5, v.timeout, v.deadline); });
  });

  // 18 systemproxy: accepted and ignored on Linux
  c = app.add_subcommand("systemproxy",
                         "Set system proxy with pac url, or remove, only works on MacOS/Windows");
  c->add_option("-u,--url", v.url, "Pac address: like: http://127.0.0.1:1980/proxy.pac");
  c->add_flag("-r,--remove", v.remove, "Remove pac url from system proxy");
  add(c, [c, &v] {
    // Prints help only when neither option is given; otherwise it does nothing and exits 0.
    if (!v.remove && v.url.empty()) PrintHelp(c);
    return 0;
  });

  return commands;
}

// Names the unknown options only: a stray argument may be a password given to a command that
// has no such option (socks5 has no -p), and it must not reach the log.
std::string ExtrasMessage(const std::vector<std::string>& extras) {
  // For extras {"--bogus=1", "secret"}, this gives "flag provided but not defined: --bogus".
  // Values after "=" and words without a dash are never included; "-" alone is skipped.
  std::string names;
  for (const std::string& arg : extras) {
    if (arg.size() < 2 || arg[0] != '-') continue;
    names += (names.empty() ? "" : " ") + arg.substr(0, arg.find('='));
  }
  if (names.empty()) return "unexpected arguments after the options";
  return "flag provided but not defined: " + names;
}

}  // namespace

// Needs exactly one space with text on both sides. Tabs do not separate, so ":1 a\tb" splits into
// ":1" and "a\tb", while ":1  a" and ":1 a b" are rejected.
std::optional<std::pair<std::string, std::string>> SplitPair(const std::string& value) {
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::string first = value.substr(0, blank);
  std::string second = value.substr(blank + 1);
  if (first.empty() || second.empty() || second.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::move(first), std::move(second));
}

namespace {

// Parses args into v and runs a command that ends at once (help, version, qr); a command that
// serves is left in v.serve. Returns the exit status of what ran.
int Parse(const std::vector<std::string>& args, Values& v) {
  CLI::App app{std::string(kName) + " " + kVersion + " - " + kUsage, "fenro"};
  app.set_version_flag("-v,--version", std::string(kName) + " version " + kVersion,
                       "print the version");
  app.set_help_flag("-h,--help", "show help");
  // Every option defaults to TakeLast, so a repeated option keeps its last value; AddList
  // overrides this for the list options.
  app.option_defaults()->always_capture_default()->multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast);
  // Allows zero or one sub-command.
  app.require_subcommand(0, 1);
  app.add_flag("-d,--debug", v.debug, "Enable debug");
  // Sub-commands have their own -l; NormalizeArgs resolves which one is meant by position.
  app.add_option("-l,--listen", v.debugAddress, "Listen address for debug");

  std::vector<Command> commands = AddCommands(app, v);

  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->add_option("command", v.helpTopic, "the command to show help for")->expected(0, 1);

  NormalizedArgs normalized = NormalizeArgs(app, args);
  // An unknown first plain word stops the run before parsing, with the same status 3 as help for
  // an unknown topic.
  if (!normalized.unknown_command.empty()) {
    std::cerr << "No help topic for '" << normalized.unknown_command << "'" << std::endl;
    return 3;
  }

  // CLI11's parse overload for a vector of strings takes the arguments in reverse order.
  std::vector<std::string> reversed(normalized.args.rbegin(), normalized.args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    // remaining(true) gives the leftover arguments, and only their option names are logged.
    toolbox::Log(ExtrasMessage(app.remaining(true)));
    return 1;
  } catch (const CLI::ParseError& e) {
    // -h and -v arrive as a ParseError with the Success code; app.exit prints the help or version
    // and returns 0.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::string message = e.what();
    // Line breaks in the message are flattened so the log entry stays on one line.
    for (char& ch : message) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    toolbox::Log(message);
    return 1;
  }

  if (help->parsed()) {
    if (v.helpTopic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "fenro", CLI::AppFormatMode::Normal);
      return 0;
    }
    // Only names of the registered commands count as topics; "help help" is reported as unknown.
    for (const Command& cmd : commands) {
      if (cmd.app->get_name() == v.helpTopic.front()) {
        PrintHelp(cmd.app);
        return 0;
      }
    }
    std::cerr << "No help topic for '" << v.helpTopic.front() << "'" << std::endl;
    return 3;
  }
  for (const Command& cmd : commands) {
    // require_subcommand(0, 1) allows at most one parsed sub-command, so the first match is the
    // only one.
    if (cmd.app->parsed()) return cmd.action();
  }
  // With no sub-command, prints the full help and exits 0.
  std::cout << app.help();
  return 0;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args) {
  Values v;
  // The CLI11 application lives only inside Parse, so it is destroyed before any serving starts.
  const int status = Parse(args, v);
  // Commands that finish at once, plus help, errors and missing options, leave serve empty and
  // return their status here.
  if (!v.serve) return status;
  // The parser's tables would otherwise stay resident for the whole run, in the middle of the heap.
  malloc_trim(0);
  return v.serve();
}

}  // namespace fenro::cli
