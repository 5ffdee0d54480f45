// The `vornstead` executable.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "cli/entry.h"
#include "ops/update_check.h"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending us.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vs::cli::run_cli_for_engine(args, std::nullopt);
  // The command line has flushed and checked standard output; a file
  // system that reports a lost write only when the file is closed (a
  // network one) reports it here. Later writes to the closed descriptor
  // fail harmlessly.
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  if (!failed) failed = ::close(STDOUT_FILENO) != 0 && errno != EBADF;
  if (failed) {
    const std::string text = "error: writing standard output failed: " + vs::os_error_text(errno) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    if (code < 2) code = 2;
  }
  // An update fetch abandoned at its deadline may still be running inside
  // the HTTP and TLS libraries; the exit handlers and static destructors
  // that a return runs would free their state under it. Both streams are
  // flushed and standard output closed, so nothing is lost by skipping them.
  if (vs::ops::fetch_abandoned()) {
    std::fflush(stderr);
    ::_exit(code);
  }
  return code;
}
