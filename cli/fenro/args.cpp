// Argument normalisation for the command line.
#include "cli/fenro/args.h"

#include <optional>

namespace fenro::cli {

namespace {

// Returns the first sub-command whose name matches exactly, or nullptr.
CLI::App* FindSubcommand(CLI::App& app, const std::string& name) {
  auto found = app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

}  // namespace

NormalizedArgs NormalizeArgs(CLI::App& app, const std::vector<std::string>& in) {
  NormalizedArgs out;
  CLI::App* scope = &app;
  bool in_subcommand = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& arg = in[i];
    // "--" and everything after it are copied unchanged and never treated as options.
    if (arg == "--") {
      out.args.insert(out.args.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.end());
      break;
    }
    // Counts the leading dashes: 2 for "--x", 1 for "-x", 0 for a plain word.
    const size_t dashes = arg.rfind("--", 0) == 0 ? 2 : (arg.rfind('-', 0) == 0 ? 1 : 0);
    // Plain words, a lone "-" or "--", and forms like "---x" or "-=x" pass through unchanged.
    // Before any sub-command, a plain word is checked as a command name, and only the first
    // unknown one is kept.
    if (dashes == 0 || arg.size() == dashes || arg[dashes] == '-' || arg[dashes] == '=') {
      if (dashes == 0 && !in_subcommand) {
        if (CLI::App* sub = FindSubcommand(app, arg)) {
          scope = sub;
          in_subcommand = true;
        } else if (out.unknown_command.empty()) {
          out.unknown_command = arg;
        }
      }
      out.args.push_back(arg);
      continue;
    }
    const std::string rest = arg.substr(dashes);
    const size_t eq = rest.find('=');
    const std::string name = rest.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = rest.substr(eq + 1);

    // A one-letter name is looked up as a short option, anything longer as a long one, so
    // "-listen" becomes "--listen" and "--l" becomes "-l".
    const std::string lookup = (name.size() == 1 ? "-" : "--") + name;
    const CLI::Option* opt = scope->get_option_no_throw(lookup);
    if (opt == nullptr) {
      out.args.push_back(lookup + (value ? "=" + *value : ""));
      continue;
    }
    // The long name is preferred, so in the client "-l=y" becomes "--listen=y"; only an option
    // without a long name keeps its short form.
    const std::string canonical = opt->get_lnames().empty() ? "-" + opt->get_snames().front()
                                                            : "--" + opt->get_lnames().front();
    if (value) {
      out.args.push_back(canonical + "=" + *value);
      continue;
    }
    out.args.push_back(canonical);
    // For an option that takes a value, the next argument is copied as it is and skipped, which is
    // why "-p -secret" keeps its value. Flags expect 0 items and take nothing.
    if (opt->get_items_expected_min() > 0 && i + 1 < in.size()) out.args.push_back(in[++i]);
  }
  return out;
}

}  // namespace fenro::cli
