// Runs a built program (usually `vornstead`) as a real child process for
// the tests: with its arguments, an optional standard input text, additions
// to the environment, a working folder and a deadline; returns its exit
// status and everything it wrote to standard output and standard error.
//
// Contract: the streams go to files under the test temporary folder, read
// back when the child ends, so a child that writes much never blocks on a
// pipe. A child still running at its deadline is killed with SIGKILL and
// reaped (`timed_out` set); a `Program` that goes while its child runs
// kills and reaps it, so a failed test leaves no process behind. Not
// thread-safe: one thread starts, waits for and drops a `Program`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vs::test {

struct Ran {
  // The exit status; -1 when the program did not start, ended by a signal
  // or was killed at its deadline.
  int code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

// How a program is started. The environment is the test process's, less
// the entries that start with one of `drop`, then changed by `env`:
// "NAME=value" replaces the variable of that name (a name given twice keeps
// its later item) and "NAME" without "=" removes it.
struct Launch {
  // The working folder; empty: the test's own.
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> drop;
  // Standard input: this text, or /dev/null.
  std::optional<std::string> input;
  // Past this the program is killed.
  std::chrono::milliseconds deadline = std::chrono::minutes(5);
};

// A started program; wait() lets it finish and reads its streams back.
class Program {
 public:
  Program(const std::string& exe, std::vector<std::string> args, const Launch& how = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  // Sends `sig` to a program still running.
  void signal(int sig) const;
  // What the program has written so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Waits for the program to end (killing it at its deadline) and returns
  // its status and streams. Only the first call waits; later calls return
  // a result without a status.
  Ran wait();

 private:
  std::string base_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
};

// Starts the program and waits for it.
Ran run_program(const std::string& exe, std::vector<std::string> args, const Launch& how = {});

// The lines of a program's output, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The environment a program started with `how` receives (NAME=value items).
std::vector<std::string> environment_for(const Launch& how);

}  // namespace vs::test
