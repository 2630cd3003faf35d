// The fenro executable: parses the command line and runs one mode.
#include <string>
#include <vector>

#include "cli/fenro/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fenro::cli::RunCommandLine(args);
}
