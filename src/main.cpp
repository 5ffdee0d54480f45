// The `vornstead` executable.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending us.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vs::cli::run_cli_for_engine(args, std::nullopt);
}
