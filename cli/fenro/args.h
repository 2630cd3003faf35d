// Argument normalisation: long options with one or two dashes, "=" forms for every option.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace fenro::cli {

struct NormalizedArgs {
  std::vector<std::string> args;  // ready for the parser, in order
  std::string unknown_command;    // the first plain argument when it names no sub-command
};

// Rewrites every option to the form the parser takes: "-listen x", "--listen x", "-listen=x",
// "-l x", "--l=x" and "-l=x" all become the option's long name with two dashes. An argument that
// is the value of the option before it is never rewritten, so "-p -secret" keeps its password.
// Options are looked up in the application until the sub-command's name, then in the
// sub-command. Unknown options keep their name (two dashes when longer than one letter) so the
// parser reports them.
NormalizedArgs NormalizeArgs(CLI::App& app, const std::vector<std::string>& in);

}  // namespace fenro::cli
