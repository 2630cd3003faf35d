// The fenro command line: application record, global options, the eighteen sub-commands.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fenro::cli {

// Parses args (without the program name), runs the chosen sub-command and returns the process
// exit status: 0 success or help, 1 any error (logged as one line), 3 unknown sub-command.
int RunCommandLine(const std::vector<std::string>& args);

// Splits a multi-instance value "<a> <b>" at its one blank. Anything else (no blank, two blanks,
// an empty side) is nullopt.
std::optional<std::pair<std::string, std::string>> SplitPair(const std::string& value);

}  // namespace fenro::cli
