// Shell commands of the suite context: `env_from` (output captured) and the
// `before_each` / `after_each` hooks (output shared with the engine). Both
// run "/bin/sh -c <command>" with an environment snapshot taken under the
// engine-wide environment lock, and without a time limit. The shell is
// started through `spawn_child` (base/spawn.h): it and what it starts (a
// hook's background server too) end with the engine, not before.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs::commands {

struct ShellRun {
  // The exit code, or -1 when the shell was ended by a signal.
  int code = 0;
  std::string out;
  std::string err;
  bool success() const { return code == 0; }
};

struct ShellOptions {
  // The working directory; the current one when absent.
  std::optional<std::string> cwd;
  // Set (in this order, over the process environment) for the child only.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Capture standard output and error (standard input reads end of file);
  // otherwise all three streams are shared with this process.
  bool capture = false;
  // Without `capture`: the child's standard output goes to our standard
  // error, so that ours carries nothing but what we print.
  bool output_to_stderr = false;
};

// Runs the command to completion. Fails with the operating system's error
// text when the shell cannot be started.
Result<ShellRun, std::string> run_shell(const std::string& command, const ShellOptions& options);

}  // namespace vs::commands
